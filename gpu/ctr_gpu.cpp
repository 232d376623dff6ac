// One-shot AES-128-CTR over one buffer on the default stream.
#include "ornith/gpu/ctr_gpu.h"

#include <cuda_runtime.h>

#include <cstdint>

#include "ornith/gpu/aes.h"

namespace {

constexpr unsigned long kBlockBytes = 16;

// Whether the runtime calls made on this thread since the last look all
// succeeded; the look clears the runtime's last error. On a GPU build this is
// the library's own copy of the runtime, which only the library's calls use.
bool calls_succeeded() { return cudaGetLastError() == cudaSuccess; }

// The GPU work of one call: the key object's allocation and copy, the launch,
// and the release, whose cudaFree waits for the kernel. Every step's error
// lands in the runtime's last error, which is read after each one.
bool run(const unsigned char *key, const unsigned char *counter,
         unsigned char *in, unsigned long length, unsigned char *out) {
  bool ok;
  {
    AES aes(key, 128);
    ok = aes.deviceRoundKeys != nullptr && calls_succeeded();
    if (ok) {
      aes.encrypt_ctr(counter, in, out, length / kBlockBytes, nullptr);
      ok = calls_succeeded();
    }
  }  // ~AES: cudaFree, which waits for the device; a kernel fault shows here.
  return calls_succeeded() && ok;
}

int ctr_gpu(const unsigned char *key, const unsigned char *counter,
            unsigned char *in, unsigned long length, unsigned char *out) {
  if (length % kBlockBytes != 0) return 0;
  if (ossl_is_partially_overlapping(in, out, length)) return 0;
  // An error left by earlier calls on this thread (the key object's
  // operations report none) must not fail this one.
  calls_succeeded();
  if (length == 0) {
    // Nothing to process, so nothing can fail. The key object is built and
    // released as for any length (the release waits for the device), but an
    // empty grid would be a launch error: nothing is launched.
    { AES aes(key, 128); }
    calls_succeeded();
    return 1;
  }
  return run(key, counter, in, length, out) ? 1 : 0;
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
