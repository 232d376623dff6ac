// Device helpers shared by the tests and the fuzzers, without GoogleTest: a
// device buffer that frees itself and the check whether a device can be used.
#ifndef ORNITH_TESTS_DEVICE_H
#define ORNITH_TESTS_DEVICE_H

#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "reference.h"

namespace test {

// A device allocation that frees itself.
class DeviceBuffer {
 public:
  explicit DeviceBuffer(size_t bytes) : size_(bytes) {
    if (cudaMalloc(&ptr_, bytes == 0 ? 1 : bytes) != cudaSuccess)
      throw std::runtime_error("cudaMalloc failed");
  }
  explicit DeviceBuffer(const Bytes &data) : DeviceBuffer(data.size()) {
    upload(data);
  }
  ~DeviceBuffer() { cudaFree(ptr_); }
  DeviceBuffer(const DeviceBuffer &) = delete;
  DeviceBuffer &operator=(const DeviceBuffer &) = delete;

  unsigned char *get() const { return static_cast<unsigned char *>(ptr_); }
  void upload(const Bytes &data, size_t at = 0) {
    if (!data.empty())
      cudaMemcpy(get() + at, data.data(), data.size(), cudaMemcpyHostToDevice);
  }
  Bytes download(size_t at = 0, size_t n = SIZE_MAX) const {
    if (n == SIZE_MAX) n = size_ - at;
    Bytes out(n);
    if (n) cudaMemcpy(out.data(), get() + at, n, cudaMemcpyDeviceToHost);
    return out;
  }

 private:
  void *ptr_ = nullptr;
  size_t size_;
};

// Why the device cannot be used, or "" if it can.
inline std::string no_device_reason() {
  int count = 0;
  cudaError_t e = cudaGetDeviceCount(&count);
  if (e != cudaSuccess)
    return std::string("no usable CUDA device: ") + cudaGetErrorString(e) +
           " (error " + std::to_string(static_cast<int>(e)) + ")";
  if (count == 0) return "no CUDA device present";
  return "";
}

}  // namespace test

#endif
