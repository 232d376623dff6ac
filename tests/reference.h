// Helpers shared by the tests and the fuzzers, without GoogleTest: OpenSSL
// EVP as the reference cipher, device buffers and the device check.
#ifndef ORNITH_TESTS_REFERENCE_H
#define ORNITH_TESTS_REFERENCE_H

#include <cuda_runtime.h>
#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

using Bytes = std::vector<unsigned char>;

// evp runs |in| through OpenSSL's |name| cipher ("AES-128-ECB",
// "AES-256-CTR", ...) without padding.
inline Bytes evp(const char *name, const Bytes &key, const Bytes &iv,
                 const Bytes &in) {
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n = 0, total = 0;
  bool ok = cipher && ctx &&
            EVP_EncryptInit_ex2(ctx, cipher, key.data(),
                                iv.empty() ? nullptr : iv.data(), nullptr) &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) &&
            EVP_EncryptUpdate(ctx, out.data(), &n, in.data(),
                              static_cast<int>(in.size()));
  total = n;
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + total, &n);
  total += n;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) throw std::runtime_error(std::string("EVP reference failed: ") + name);
  out.resize(static_cast<size_t>(total));
  return out;
}

inline const char *evp_name(size_t key_bytes, bool ctr) {
  switch (key_bytes) {
    case 16: return ctr ? "AES-128-CTR" : "AES-128-ECB";
    case 24: return ctr ? "AES-192-CTR" : "AES-192-ECB";
    default: return ctr ? "AES-256-CTR" : "AES-256-ECB";
  }
}

// add_be is the reference for counter arithmetic: the big-endian |block| (any
// length n) plus |count|, modulo 2^(8n), by schoolbook addition.
inline Bytes add_be(Bytes block, std::uint64_t count) {
  unsigned carry = 0;
  for (std::size_t i = block.size(); i-- > 0;) {
    const unsigned sum = block[i] + static_cast<unsigned>(count & 0xff) + carry;
    block[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
    count >>= 8;
  }
  return block;
}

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
