// One-shot AES-128-CTR over one buffer on the default stream.
#include "ornith/gpu/ctr_gpu.h"

#include <cstdint>

#include "ornith/gpu/aes.h"

namespace {

constexpr unsigned long kBlockBytes = 16;

int ctr_gpu(const unsigned char *key, const unsigned char *counter,
            unsigned char *in, unsigned long length, unsigned char *out) {
  if (length % kBlockBytes != 0) return 0;
  if (ossl_is_partially_overlapping(in, out, length)) return 0;
  // The key object's destructor frees the device schedule with cudaFree,
  // which waits for the kernel: the output is complete when this returns.
  AES aes(key, 128);
  aes.encrypt_ctr(counter, in, out, length / kBlockBytes, nullptr);
  return 1;
}

}  // namespace

int ctr_encrypt_gpu(const unsigned char *key, const unsigned char *counter,
                    unsigned char *in, unsigned long length,
                    unsigned char *out) {
  return ctr_gpu(key, counter, in, length, out);
}

int ctr_decrypt_gpu(const unsigned char *key, const unsigned char *counter,
                    unsigned char *in, unsigned long length,
                    unsigned char *out) {
  return ctr_gpu(key, counter, in, length, out);
}

int ossl_is_partially_overlapping(const void *first, const void *second,
                                  unsigned long length) {
  const std::uint64_t d = reinterpret_cast<std::uintptr_t>(first) -
                          reinterpret_cast<std::uintptr_t>(second);
  return length != 0 && d != 0 && (d < length || d > 0 - std::uint64_t{length});
}

