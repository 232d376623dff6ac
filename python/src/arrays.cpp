// The arrays and buffers ornith's module takes (arrays.h).
#include "arrays.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ctr_pipeline.h"

namespace ornith_python {

void check_cuda(cudaError_t e, const std::string &step) {
  if (e != cudaSuccess)
    throw PipelineError("GPU failure: " + step + ": " + cudaGetErrorString(e) + " (error " +
                        std::to_string(static_cast<int>(e)) + ")");
}

// ---- host buffers --------------------------------------------------------

HostBuffer::HostBuffer(nb::handle obj, bool writable, const char *what) {
  if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
    // The exporter's reason (a released memoryview, a layout it cannot
    // give), in a ValueError that names the argument.
    nb::python_error e;
    throw nb::value_error((std::string(what) + ": its buffer cannot be had: " + e.what()).c_str());
  }
  held_ = true;
  if (!PyBuffer_IsContiguous(&view_, 'C'))
    throw nb::value_error((std::string(what) + ": the buffer is not C-contiguous").c_str());
  if (writable && view_.readonly)
    throw nb::value_error((std::string(what) + ": the buffer is read-only").c_str());
}

// ---- device arrays -------------------------------------------------------

namespace {

// Looked up on the type, so that a property is read once, by the import.
bool has_cai(nb::handle obj) { return nb::hasattr(obj.type(), "__cuda_array_interface__"); }

// The bytes of a C-contiguous array: |shape| and |strides| (null: compact)
// in elements of |item| bytes.
size_t compact_bytes(int ndim, const int64_t *shape, const int64_t *strides, size_t item, const char *what) {
  size_t n = item;
  int64_t expected = 1;
  for (int i = ndim - 1; i >= 0; --i) {
    if (shape[i] < 0) throw nb::value_error((std::string(what) + ": a negative dimension").c_str());
    if (strides && shape[i] > 1 && strides[i] != expected)
      throw nb::value_error((std::string(what) + ": the array is not C-contiguous").c_str());
    if (__builtin_mul_overflow(n, static_cast<size_t>(shape[i]), &n) || n > static_cast<size_t>(PTRDIFF_MAX))
      throw nb::value_error((std::string(what) + ": the array's size overflows").c_str());
    expected *= shape[i];  // at most n, which is bounded
  }
  return n;
}

// The device of device memory at |p|, or ValueError.
int device_of(const void *p, const char *what);

// The device of the |n| bytes of device memory at |p| (n > 0): its first
// and last bytes must be device memory of one device, or ValueError; an
// array that claims more than its memory would fault the device.
int device_of_range(const unsigned char *p, size_t n, const char *what) {
  const int device = device_of(p, what);
  if (device_of(p + (n - 1), (std::string(what) + " (its last byte)").c_str()) != device)
    throw nb::value_error((std::string(what) + ": the array's last byte is on another device").c_str());
  return device;
}

int device_of(const void *p, const char *what) {
  cudaPointerAttributes a{};
  const cudaError_t e = cudaPointerGetAttributes(&a, p);
  if (e != cudaSuccess) {
    cudaGetLastError();
    throw nb::value_error((std::string(what) + ": not device memory (" + cudaGetErrorString(e) + ")").c_str());
  }
  if (a.type != cudaMemoryTypeDevice && a.type != cudaMemoryTypeManaged)
    throw nb::value_error((std::string(what) + ": the pointer is not to device memory").c_str());
  return a.device;
}

// from_cai imports a __cuda_array_interface__ (version 2 or 3). A stream
// the producer names is made to precede |stream| (an event waited on), as
// the interface asks of a consumer.
void from_cai(nb::handle obj, cudaStream_t stream, DeviceArray *out, const char *what) {
  nb::object cai = obj.attr("__cuda_array_interface__");
  if (!nb::isinstance<nb::dict>(cai))
    throw nb::value_error((std::string(what) + ": __cuda_array_interface__ is not a dict").c_str());
  nb::dict d = nb::borrow<nb::dict>(cai);
  const auto need = [&](const char *key) {
    if (!d.contains(key))
      throw nb::value_error((std::string(what) + ": __cuda_array_interface__ has no '" + key + "'").c_str());
    return d[key];
  };
  const long version = nb::cast<long>(need("version"));
  if (version < 2 || version > 3)
    throw nb::value_error((std::string(what) + ": CUDA Array Interface version " + std::to_string(version) +
                           " (2 or 3 are read)").c_str());
  if (d.contains("mask") && !d["mask"].is_none())
    throw nb::value_error((std::string(what) + ": a masked array").c_str());
  const std::string typestr = nb::cast<std::string>(need("typestr"));
  long item = 0;
  try {
    item = typestr.size() >= 3 ? std::stol(typestr.substr(2)) : 0;
  } catch (const std::exception &) {
  }
  if (item <= 0) throw nb::value_error((std::string(what) + ": typestr '" + typestr + "'").c_str());
  nb::tuple shape_t = nb::cast<nb::tuple>(need("shape"));
  std::vector<int64_t> shape, strides;
  for (nb::handle s : shape_t) shape.push_back(nb::cast<int64_t>(s));
  bool has_strides = d.contains("strides") && !d["strides"].is_none();
  if (has_strides) {
    nb::tuple st = nb::cast<nb::tuple>(d["strides"]);
    if (st.size() != shape.size())
      throw nb::value_error((std::string(what) + ": strides and shape differ in length").c_str());
    for (nb::handle s : st) {
      const int64_t b = nb::cast<int64_t>(s);
      if (b % item != 0) throw nb::value_error((std::string(what) + ": the array is not C-contiguous").c_str());
      strides.push_back(b / item);
    }
  }
  out->size = compact_bytes(static_cast<int>(shape.size()), shape.data(), has_strides ? strides.data() : nullptr,
                            static_cast<size_t>(item), what);
  nb::tuple data = nb::cast<nb::tuple>(need("data"));
  if (data.size() != 2) throw nb::value_error((std::string(what) + ": 'data' is not (pointer, read-only)").c_str());
  out->data = reinterpret_cast<unsigned char *>(nb::cast<uintptr_t>(data[0]));
  out->readonly = nb::cast<bool>(data[1]);
  if (version >= 3 && d.contains("stream") && !d["stream"].is_none()) {
    const long long s = nb::cast<long long>(d["stream"]);
    if (s == 0)
      throw nb::value_error((std::string(what) + ": __cuda_array_interface__ stream 0 is disallowed").c_str());
    cudaEvent_t ready = nullptr;
    check_cuda(cudaEventCreateWithFlags(&ready, cudaEventDisableTiming), "creating an event");
    cudaError_t e = cudaEventRecord(ready, reinterpret_cast<cudaStream_t>(static_cast<uintptr_t>(s)));
    if (e == cudaSuccess) e = cudaStreamWaitEvent(stream, ready, 0);
    cudaEventDestroy(ready);
    check_cuda(e, std::string("waiting for the producer's stream of ") + what);
  }
  out->device = out->size ? device_of_range(out->data, out->size, what) : -1;
}

// from_dlpack imports by __dlpack__(stream=|stream_arg|), asking for a
// versioned tensor (DLPack 1) and taking an older producer's legacy one.
void from_dlpack(nb::handle obj, long long stream_arg, DeviceArray *out, const char *what) {
  nb::tuple dev = nb::cast<nb::tuple>(obj.attr("__dlpack_device__")());
  const int type = nb::cast<int>(dev[0]), id = nb::cast<int>(dev[1]);
  if (type != kDLCUDA && type != kDLCUDAManaged)
    throw nb::value_error((std::string(what) + ": a DLPack tensor on device type " + std::to_string(type) +
                           ", not CUDA (2); a host array goes by the buffer protocol").c_str());
  nb::object capsule;
  try {
    capsule = obj.attr("__dlpack__")(nb::arg("stream") = stream_arg,
                                     nb::arg("max_version") = nb::make_tuple(DLPACK_MAJOR_VERSION, DLPACK_MINOR_VERSION));
  } catch (nb::python_error &e) {
    if (!e.matches(PyExc_TypeError)) throw;
    capsule = obj.attr("__dlpack__")(nb::arg("stream") = stream_arg);
  }
  DLTensor *t = nullptr;
  uint64_t flags = 0;
  PyObject *c = capsule.ptr();
  if (PyCapsule_IsValid(c, "dltensor_versioned")) {
    auto *m = static_cast<DLManagedTensorVersioned *>(PyCapsule_GetPointer(c, "dltensor_versioned"));
    if (m->version.major != DLPACK_MAJOR_VERSION)
      throw nb::value_error((std::string(what) + ": DLPack major version " + std::to_string(m->version.major) +
                             " (1 is read)").c_str());
    PyCapsule_SetName(c, "used_dltensor_versioned");
    out->versioned = m;
    t = &m->dl_tensor;
    flags = m->flags;
  } else if (PyCapsule_IsValid(c, "dltensor")) {
    auto *m = static_cast<DLManagedTensor *>(PyCapsule_GetPointer(c, "dltensor"));
    PyCapsule_SetName(c, "used_dltensor");
    out->legacy = m;
    t = &m->dl_tensor;
  } else {
    throw nb::value_error((std::string(what) + ": __dlpack__ gave no unused DLPack capsule").c_str());
  }
  if (t->device.device_type != type || t->device.device_id != id)
    throw nb::value_error((std::string(what) + ": the tensor's device is not __dlpack_device__'s").c_str());
  if (t->dtype.bits % 8 != 0 || t->dtype.bits == 0 || t->dtype.lanes == 0)
    throw nb::value_error((std::string(what) + ": elements are not whole bytes").c_str());
  out->size = compact_bytes(t->ndim, t->shape, t->strides, size_t{t->dtype.bits} / 8 * t->dtype.lanes, what);
  out->data = static_cast<unsigned char *>(t->data) + t->byte_offset;
  out->readonly = (flags & DLPACK_FLAG_BITMASK_READ_ONLY) != 0;
  out->device = id;
  int count = 0;
  check_cuda(cudaGetDeviceCount(&count), "counting the devices");
  if (id < 0 || id >= count)
    throw nb::value_error((std::string(what) + ": on CUDA device " + std::to_string(id) + " of " +
                           std::to_string(count) + " this process sees").c_str());
  DeviceScope scope(id);  // where its pointer is asked about
  if (out->size && device_of_range(out->data, out->size, what) != id)
    throw nb::value_error((std::string(what) + ": the tensor's memory is not on its device " + std::to_string(id)).c_str());
}

}  // namespace

bool is_device_array(nb::handle obj) {
  return has_cai(obj) || (nb::hasattr(obj.type(), "__dlpack__") && !PyObject_CheckBuffer(obj.ptr()));
}

DeviceScope::DeviceScope(int device) {
  check_cuda(cudaGetDevice(&previous_), "asking for the current device");
  if (device >= 0 && device != previous_) check_cuda(cudaSetDevice(device), "choosing device " + std::to_string(device));
}

void import_array(nb::handle obj, cudaStream_t stream, DeviceArray *out, const char *what) {
  try {
    if (has_cai(obj))
      from_cai(obj, stream, out, what);
    else
      from_dlpack(obj, static_cast<long long>(reinterpret_cast<uintptr_t>(stream)), out, what);
  } catch (const nb::cast_error &) {
    throw nb::type_error((std::string(what) + ": a field of its __cuda_array_interface__ or DLPack answer "
                          "(__dlpack_device__, the capsule) has the wrong type").c_str());
  }
}

cudaStream_t stream_of(nb::handle stream) {
  if (stream.is_none()) return cudaStreamPerThread;
  nb::object s = nb::borrow(stream);
  if (nb::hasattr(s, "__cuda_stream__")) {
    nb::object answer = s.attr("__cuda_stream__")();
    if (!nb::isinstance<nb::tuple>(answer) || nb::len(answer) != 2)
      throw nb::type_error("stream: __cuda_stream__ gives (version, handle)");
    s = nb::borrow<nb::tuple>(answer)[1];
  }
  if (!nb::isinstance<nb::int_>(s)) throw nb::type_error("stream: an int handle or an object with __cuda_stream__");
  const long long v = nb::cast<long long>(s);
  if (v <= 0) throw nb::value_error("stream: 0 and negative handles are not streams (1 is the legacy default stream)");
  return reinterpret_cast<cudaStream_t>(static_cast<uintptr_t>(v));
}

std::vector<unsigned char> bytes_of(nb::handle obj, const char *what) {
  if (!PyObject_CheckBuffer(obj.ptr()))
    throw nb::type_error((std::string(what) + ": bytes-like, not " + nb::type_name(obj.type()).c_str()).c_str());
  HostBuffer b(obj, false, what);
  return std::vector<unsigned char>(b.data(), b.data() + b.size());
}
}  // namespace ornith_python
