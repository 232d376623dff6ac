// The arrays and buffers ornith's module takes: host buffers by the buffer
// protocol, device arrays by the CUDA Array Interface (version 2 or 3) or
// DLPack (versions before 1 and 1), with the stream rules of each, and the
// streams it is given. Errors: ValueError, TypeError (nanobind's), or
// PipelineError naming a failed device step.
#ifndef ORNITH_PYTHON_ARRAYS_H
#define ORNITH_PYTHON_ARRAYS_H

#include <cuda_runtime.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>
#include <vector>

#include "dlpack.h"

namespace ornith_python {

namespace nb = nanobind;

// check_cuda throws PipelineError "GPU failure: STEP: CUDA's message
// (error N)" for a failed call.
void check_cuda(cudaError_t e, const std::string &step);

// HostBuffer: a C-contiguous buffer of the buffer protocol, held while the
// object lives.
class HostBuffer {
 public:
  // HostBuffer takes |obj|'s buffer, or ValueError naming |what|: not
  // C-contiguous, read-only where |writable| is asked, or refused.
  HostBuffer(nb::handle obj, bool writable, const char *what);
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

// bytes_of copies a bytes-like object (a key, a counter block); TypeError
// for anything else.
std::vector<unsigned char> bytes_of(nb::handle obj, const char *what);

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

// is_device_array: |obj| offers __cuda_array_interface__, or __dlpack__ and
// no buffer (a host array with both is a host buffer).
bool is_device_array(nb::handle obj);

// import_array imports a device array (the CUDA Array Interface first, else
// DLPack) for work on |stream|: the producer's stream is made to precede
// it, as each protocol says.
void import_array(nb::handle obj, cudaStream_t stream, DeviceArray *out, const char *what);

// DeviceScope makes |device| current for the calling thread and restores
// the previous device.
class DeviceScope {
 public:
  explicit DeviceScope(int device);
  ~DeviceScope() { cudaSetDevice(previous_); }

 private:
  int previous_ = 0;
};

// stream_of reads a stream argument: None (the calling thread's per-thread
// default stream), an int handle (1 legacy, 2 per-thread, others a
// cudaStream_t) or an object with __cuda_stream__.
cudaStream_t stream_of(nb::handle stream);

}  // namespace ornith_python

#endif  // ORNITH_PYTHON_ARRAYS_H
