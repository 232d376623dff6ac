// ornith._ornith: the Python module. Key holds an AES key and encrypts, in
// ECB or CTR mode, device arrays (DLPack, the CUDA Array Interface) through
// DeviceCipher on a stream, and host buffers (the buffer protocol) through
// CtrPipeline. The GIL is released while the device works.
#include <cuda_runtime.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ctr_pipeline.h"
#include "device_cipher.h"
#include "dlpack.h"
#include "modes.h"
#include "ornith/cpu/ctr.h"

namespace nb = nanobind;
using ornith::kBlockBytes;
using ornith::Kernel;
using ornith::Mode;

namespace {

// Fork: a device that this process has used does not survive into a forked
// child (CUDA's contexts do not; the emulated device's threads are gone),
// so there every call refuses, and keys are dropped without touching it.
std::atomic<bool> g_used{false};
std::atomic<bool> g_forked_after_use{false};

void refuse_after_fork() {
  if (g_forked_after_use)
    throw PipelineError("GPU failure: this process was forked from one that had used the device, which does not "
                        "survive fork: use the device in a process started afresh (multiprocessing's 'spawn')");
}

// Bytes per piece of the host path's pipeline (three pieces in flight).
constexpr size_t kHostPiece = size_t{8} << 20;

[[noreturn]] void gpu_failure(cudaError_t e, const std::string &step) {
  throw PipelineError("GPU failure: " + step + ": " + cudaGetErrorString(e) + " (error " +
                      std::to_string(static_cast<int>(e)) + ")");
}
void check_cuda(cudaError_t e, const std::string &step) {
  if (e != cudaSuccess) gpu_failure(e, step);
}

// The counter block of byte |offset| of a CTR stream that starts at
// |counter|.
void counter_at(const unsigned char *counter, unsigned long long offset, unsigned char out[16]) {
  std::memcpy(out, counter, kBlockBytes);
  ctr128_inc_by(out, kBlockBytes, static_cast<unsigned long>(offset / kBlockBytes));
}

std::vector<unsigned char> bytes_of(nb::handle obj, const char *what);

// ---- host buffers --------------------------------------------------------

// HostBuffer: a C-contiguous buffer of the buffer protocol, held while the
// object lives.
class HostBuffer {
 public:
  HostBuffer(nb::handle obj, bool writable, const char *what) {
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
  ~HostBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  HostBuffer(const HostBuffer &) = delete;
  HostBuffer &operator=(const HostBuffer &) = delete;
  unsigned char *data() const { return static_cast<unsigned char *>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// ---- device arrays -------------------------------------------------------

// DeviceArray: the bytes of a device array, imported by the CUDA Array
// Interface or DLPack (whose tensor is released, with the GIL, when the
// object goes).
struct DeviceArray {
  unsigned char *data = nullptr;
  size_t size = 0;
  bool readonly = false;
  int device = -1;
  DLManagedTensor *legacy = nullptr;
  DLManagedTensorVersioned *versioned = nullptr;
  DeviceArray() = default;
  DeviceArray(const DeviceArray &) = delete;
  DeviceArray &operator=(const DeviceArray &) = delete;
  ~DeviceArray() {
    if (legacy && legacy->deleter) legacy->deleter(legacy);
    if (versioned && versioned->deleter) versioned->deleter(versioned);
  }
};

// Looked up on the type, so that a property is read once, by the import.
bool has_cai(nb::handle obj) { return nb::hasattr(obj.type(), "__cuda_array_interface__"); }

bool is_device_array(nb::handle obj) {
  return has_cai(obj) || (nb::hasattr(obj.type(), "__dlpack__") && !PyObject_CheckBuffer(obj.ptr()));
}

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

// DeviceScope makes |device| current for the calling thread and restores
// the previous device.
class DeviceScope {
 public:
  explicit DeviceScope(int device) {
    check_cuda(cudaGetDevice(&previous_), "asking for the current device");
    if (device >= 0 && device != previous_) check_cuda(cudaSetDevice(device), "choosing device " + std::to_string(device));
  }
  ~DeviceScope() { cudaSetDevice(previous_); }

 private:
  int previous_ = 0;
};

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

// ---- the key -------------------------------------------------------------

// The Python-side description of a stream: None (each host thread's default
// stream), an int handle (1 legacy, 2 per-thread, others a cudaStream_t) or
// an object with __cuda_stream__.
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

// DeviceBuffer: cudaMalloc memory, freed when it goes (the stream waited
// for before).
struct DeviceBuffer {
  unsigned char *p = nullptr;
  DeviceBuffer(size_t n, const std::string &what) {
    check_cuda(cudaMalloc(reinterpret_cast<void **>(&p), n), "allocating " + what);
  }
  ~DeviceBuffer() { cudaFree(p); }
};

class Key {
 public:
  Key(nb::handle key, const std::string &kernel) : bytes_(bytes_of(key, "key")) {
    if (bytes_.size() != 16 && bytes_.size() != 24 && bytes_.size() != 32)
      throw nb::value_error(("an AES key has 16, 24 or 32 bytes, not " + std::to_string(bytes_.size())).c_str());
    if (!ornith::parse_kernel(kernel.c_str(), &kernel_))
      throw nb::value_error(("kernel: 'bitsliced' or 'tables', not '" + kernel + "'").c_str());
    refuse_after_fork();
    g_used = true;
    int device = 0;
    check_cuda(cudaGetDevice(&device), "asking for the current device");
    cipher(device);  // a bad kernel or a missing device is said at once
  }
  ~Key() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    if (g_forked_after_use) {  // the parent's device objects: left alone
      for (auto &c : ciphers_) c.second.release();
      for (auto &p : pipelines_) p.second.release();
    }
  }

  size_t key_bytes() const { return bytes_.size(); }
  Kernel kernel() const { return kernel_; }

  nb::object encrypt(Mode mode, nb::handle src, nb::handle counter, unsigned long long offset, nb::handle out,
                     nb::handle stream) {
    refuse_after_fork();
    unsigned char ctr[16] = {};
    if (mode == Mode::kCtr) {
      std::vector<unsigned char> c = bytes_of(counter, "counter");
      if (c.size() != kBlockBytes)
        throw nb::value_error(("counter: a counter block has 16 bytes, not " + std::to_string(c.size())).c_str());
      std::memcpy(ctr, c.data(), kBlockBytes);
    }
    if (is_device_array(src)) return on_device(mode, src, ctr, offset, out, stream);
    if (!PyObject_CheckBuffer(src.ptr()))
      throw nb::type_error("src: a device array (DLPack, __cuda_array_interface__) or a buffer (bytes, bytearray, "
                           "memoryview, numpy.ndarray)");
    if (!stream.is_none()) throw nb::value_error("stream: host buffers go through the pipeline's own streams");
    return on_host(mode, src, ctr, offset, out);
  }

 private:
  ornith::DeviceCipher &cipher(int device) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto &c = ciphers_[device];
    if (!c) {
      DeviceScope scope(device);
      try {
        c = ornith::DeviceCipher::make(kernel_, bytes_.data(), bytes_.size());
      } catch (const std::invalid_argument &e) {
        ciphers_.erase(device);
        throw nb::value_error(e.what());
      }
      if (!c) {
        ciphers_.erase(device);
        throw PipelineError("GPU failure: keying device " + std::to_string(device) +
                            ": the device does not hold the round keys");
      }
    }
    return *c;
  }

  // ---- host buffers through the pipeline ----
  nb::object on_host(Mode mode, nb::handle src, const unsigned char *ctr, unsigned long long offset, nb::handle out) {
    HostBuffer in(src, false, "src");
    const size_t n = in.size();
    if (mode == Mode::kEcb && n % kBlockBytes != 0)
      throw nb::value_error(("ECB data must be whole blocks of 16 bytes, not " + std::to_string(n)).c_str());
    nb::object result;
    std::unique_ptr<HostBuffer> to;
    unsigned char *dst;
    if (out.is_none()) {
      result = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
      if (!result.is_valid()) throw nb::python_error();
      dst = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(result.ptr()));
    } else {
      if (is_device_array(out)) throw nb::value_error("out: a host buffer's output is a host buffer");
      to.reset(new HostBuffer(out, true, "out"));
      if (to->size() != n)
        throw nb::value_error(("out: " + std::to_string(to->size()) + " bytes for " + std::to_string(n)).c_str());
      dst = to->data();
      if (dst != in.data() && dst < in.data() + n && in.data() < dst + n)
        throw nb::value_error("out: overlaps src without being it");
      result = nb::borrow(out);
    }
    const unsigned char *from = in.data();
    int device = 0;
    check_cuda(cudaGetDevice(&device), "asking for the current device");
    {
      nb::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> one_at_a_time(host_mutex_);
      CtrPipeline &p = pipeline(device);
      const size_t skip = mode == Mode::kCtr ? offset % kBlockBytes : 0;
      unsigned char start[16];
      counter_at(ctr, offset - skip, start);
      size_t read = 0, lead = skip, dropped = 0, written = 0;
      const CtrPipeline::Source source = [&](unsigned char *buf, size_t want) {
        size_t k = 0;
        for (; lead && k < want; --lead) buf[k++] = 0;  // the block's bytes before |offset|
        const size_t take = std::min(want - k, n - read);
        std::memcpy(buf + k, from + read, take);
        read += take;
        return k + take;
      };
      const CtrPipeline::Sink sink = [&](const unsigned char *buf, size_t got) {
        const size_t drop = std::min(got, skip - dropped);
        dropped += drop;
        std::memcpy(dst + written, buf + drop, got - drop);
        written += got - drop;
      };
      p.run(mode, mode == Mode::kCtr ? start : nullptr, source, sink);
    }
    return result;
  }

  CtrPipeline &pipeline(int device) {
    auto &p = pipelines_[device];
    if (!p) {
      DeviceScope scope(device);
      p.reset(new CtrPipeline(bytes_.data(), bytes_.size(), CtrPipeline::kStreams * kHostPiece, kernel_));
    }
    return *p;
  }

  // ---- device arrays through DeviceCipher ----
  nb::object on_device(Mode mode, nb::handle src, const unsigned char *ctr, unsigned long long offset, nb::handle out,
                       nb::handle stream_obj) {
    if (out.is_none())
      throw nb::value_error("out: a device array needs an output device array (out=src encrypts in place)");
    if (!is_device_array(out)) throw nb::value_error("out: a device array's output is a device array");
    const cudaStream_t stream = stream_of(stream_obj);
    const long long stream_arg = static_cast<long long>(reinterpret_cast<uintptr_t>(stream));
    DeviceArray in, to;
    const auto import = [&](nb::handle obj, DeviceArray *a, const char *what) {
      try {
        if (has_cai(obj))
          from_cai(obj, stream, a, what);
        else
          from_dlpack(obj, stream_arg, a, what);
      } catch (const nb::cast_error &) {
        throw nb::type_error((std::string(what) + ": a field of its __cuda_array_interface__ or DLPack answer "
                              "(__dlpack_device__, the capsule) has the wrong type").c_str());
      }
    };
    import(src, &in, "src");
    if (out.is(src)) {
      if (in.readonly) throw nb::value_error("out: the array is read-only");
      run_device(mode, in, in, ctr, offset, stream);
    } else {
      import(out, &to, "out");
      if (to.readonly) throw nb::value_error("out: the array is read-only");
      if (to.size != in.size)
        throw nb::value_error(("out: " + std::to_string(to.size) + " bytes for " + std::to_string(in.size)).c_str());
      if (in.size && to.device != in.device) throw nb::value_error("out: on another device than src");
      if (to.data != in.data && to.data < in.data + in.size && in.data < to.data + in.size)
        throw nb::value_error("out: overlaps src without being it");
      run_device(mode, in, to, ctr, offset, stream);
    }
    return nb::borrow(out);
  }

  void run_device(Mode mode, const DeviceArray &in, const DeviceArray &to, const unsigned char *ctr,
                  unsigned long long offset, cudaStream_t stream) {
    const size_t n = in.size;
    if (mode == Mode::kEcb && n % kBlockBytes != 0)
      throw nb::value_error(("ECB data must be whole blocks of 16 bytes, not " + std::to_string(n)).c_str());
    if (n == 0) return;
    nb::gil_scoped_release unlocked;
    DeviceScope scope(in.device);
    ornith::DeviceCipher &c = cipher(in.device);
    const size_t skip = mode == Mode::kCtr ? offset % kBlockBytes : 0;
    unsigned char start[16];
    counter_at(ctr, offset - skip, start);
    // Whole blocks in place of 16-byte aligned arrays; anything else (a
    // final partial block, a start inside a block, misalignment) through a
    // device buffer of its own.
    const bool direct = skip == 0 && n % kBlockBytes == 0 && reinterpret_cast<uintptr_t>(in.data) % 16 == 0 &&
                        reinterpret_cast<uintptr_t>(to.data) % 16 == 0;
    const size_t blocks = (skip + n + kBlockBytes - 1) / kBlockBytes;
    DeviceBuffer counter(kBlockBytes, "the counter block");
    std::unique_ptr<DeviceBuffer> staged(direct ? nullptr : new DeviceBuffer(blocks * kBlockBytes, "a staging buffer"));
    unsigned char first_in[16] = {}, first_out[16] = {};
    const size_t checked = std::min(n, kBlockBytes - skip);
    check_cuda(cudaMemcpyAsync(first_in, in.data, checked, cudaMemcpyDeviceToHost, stream),
               "reading the first block of src");
    check_cuda(cudaMemcpyAsync(counter.p, start, kBlockBytes, cudaMemcpyHostToDevice, stream),
               "copying the counter block to the device");
    unsigned char *work = direct ? to.data : staged->p;
    if (!direct)
      check_cuda(cudaMemcpyAsync(work + skip, in.data, n, cudaMemcpyDeviceToDevice, stream), "staging src");
    cudaGetLastError();
    c.encrypt(mode, counter.p, direct ? in.data : work, work, blocks, stream);
    check_cuda(cudaGetLastError(), "launching the kernel");
    if (!direct)
      check_cuda(cudaMemcpyAsync(to.data, work + skip, n, cudaMemcpyDeviceToDevice, stream), "copying to out");
    check_cuda(cudaMemcpyAsync(first_out, to.data, checked, cudaMemcpyDeviceToHost, stream),
               "reading the first block of out");
    check_cuda(cudaStreamSynchronize(stream), "encrypting on the device");
    verify(mode, start, skip, first_in, first_out, checked);
  }

  // The first output bytes against OpenSSL's AES on the CPU: a launch that
  // the library's runtime refused (which this one cannot see on a GPU
  // build) would leave them unencrypted.
  void verify(Mode mode, const unsigned char *start, size_t skip, const unsigned char *in, const unsigned char *got,
              size_t n) const {
    const char *name = bytes_.size() == 16 ? "AES-128-ECB" : bytes_.size() == 24 ? "AES-192-ECB" : "AES-256-ECB";
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr),
                                                                 EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    unsigned char block[16], want[16];
    std::memcpy(block, mode == Mode::kCtr ? start : in, kBlockBytes);
    int len = 0;
    if (!cipher || !ctx || !EVP_EncryptInit_ex2(ctx.get(), cipher.get(), bytes_.data(), nullptr, nullptr) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) || !EVP_EncryptUpdate(ctx.get(), want, &len, block, 16))
      throw PipelineError("checking the first block on the CPU: OpenSSL's AES failed");
    for (size_t i = 0; i < n; ++i) {
      const unsigned char w = mode == Mode::kCtr ? in[i] ^ want[skip + i] : want[i];
      if (w != got[i])
        throw PipelineError("GPU failure: encrypting on the device: the first block is not AES's output");
    }
  }

  std::vector<unsigned char> bytes_;
  Kernel kernel_ = ornith::kDefaultKernel;
  std::mutex mutex_;       // the ciphers
  std::mutex host_mutex_;  // the pipelines, one run at a time
  std::map<int, std::unique_ptr<ornith::DeviceCipher>> ciphers_;
  std::map<int, std::unique_ptr<CtrPipeline>> pipelines_;
};

std::vector<unsigned char> bytes_of(nb::handle obj, const char *what) {
  if (!PyObject_CheckBuffer(obj.ptr()))
    throw nb::type_error((std::string(what) + ": bytes-like, not " + nb::type_name(obj.type()).c_str()).c_str());
  HostBuffer b(obj, false, what);
  return std::vector<unsigned char>(b.data(), b.data() + b.size());
}

// The calling thread's current device, as its properties describe it.
nb::dict current_device() {
  refuse_after_fork();
  g_used = true;
  int device = 0;
  cudaDeviceProp prop{};
  check_cuda(cudaGetDevice(&device), "asking for the current device");
  check_cuda(cudaGetDeviceProperties(&prop, device), "asking for device " + std::to_string(device) + "'s properties");
  char uuid[48];
  const auto *u = reinterpret_cast<const unsigned char *>(prop.uuid.bytes);
  std::snprintf(uuid, sizeof uuid, "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  nb::dict d;
  d["ordinal"] = device;
  d["name"] = std::string(prop.name);
  d["pci_bus_id"] = prop.pciBusID;
  d["uuid"] = std::string(uuid);
  return d;
}

}  // namespace

NB_MODULE(_ornith, m) {
  m.doc() = "libornith's AES on the GPU: the compiled part of the ornith package.";
  m.attr("__version__") = ORNITH_VERSION_TEXT;
  pthread_atfork(nullptr, nullptr, [] { g_forked_after_use = g_forked_after_use || g_used; });
  m.attr("default_kernel") = ornith::kernel_name(ornith::kDefaultKernel);
  nb::exception<PipelineError>(m, "GpuError", PyExc_RuntimeError);
  m.def("current_device", &current_device);
  nb::class_<Key>(m, "Key")
      .def(nb::init<nb::handle, const std::string &>(), nb::arg("key"),
           nb::arg("kernel") = ornith::kernel_name(ornith::kDefaultKernel))
      .def_prop_ro("key_bytes", &Key::key_bytes)
      .def_prop_ro("kernel", [](const Key &k) { return ornith::kernel_name(k.kernel()); })
      .def(
          "encrypt_ecb",
          [](Key &k, nb::handle src, nb::handle out, nb::handle stream) {
            return k.encrypt(Mode::kEcb, src, nb::none(), 0, out, stream);
          },
          nb::arg("src"), nb::arg("out") = nb::none(), nb::arg("stream") = nb::none())
      .def(
          "encrypt_ctr",
          [](Key &k, nb::handle src, nb::handle counter, unsigned long long offset, nb::handle out,
             nb::handle stream) { return k.encrypt(Mode::kCtr, src, counter, offset, out, stream); },
          nb::arg("src"), nb::arg("counter"), nb::arg("offset") = 0, nb::arg("out") = nb::none(),
          nb::arg("stream") = nb::none());
}
