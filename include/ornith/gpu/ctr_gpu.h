// One-shot AES-128-CTR on the GPU, and the library's overlap test.
#ifndef ORNITH_GPU_CTR_GPU_H
#define ORNITH_GPU_CTR_GPU_H

#include "ornith/export.h"

// ctr_encrypt_gpu transforms |length| bytes of |in| into |out| with
// AES-128-CTR under the 16-byte |key| (host memory), starting from the 16-byte
// counter block |counter|, which is advanced as a 128-bit big-endian integer
// per block and never modified. It runs on the default stream and returns
// when the output is complete.
//
// Returns 1 when the output is complete. Returns 0 if |length| is not a
// multiple of 16 or if |in| and |out| overlap without being equal (in place
// is allowed); such a call touches neither the device nor the buffers. Also
// returns 0 if the GPU work failed: no usable device or driver, the device
// allocation or copy of the round keys failed, the runtime refused the
// launch, or the wait for the kernel reported an error (a fault while it ran,
// e.g. from a pointer the device cannot use). The output's contents are then
// unspecified. Length 0 returns 1: the key object is built and released
// (the release waits for the device), nothing is launched, nothing fails.
//
// The call reads and clears the CUDA runtime's last error of the calling
// thread before and during its work, and leaves it clear (errors are
// reported by the result instead). On a GPU build that is the library's own,
// hidden copy of the runtime, not the caller's; on the emulated device the
// two are one, so a caller's pending cudaGetLastError result is consumed. A
// fault while the kernel runs is an error of the device context, which the
// caller's own runtime also reports from then on.
//
// One key object, allocation and launch per call, on the default stream; the
// call blocks until the device has finished all work queued before it. No
// lock: calls from several threads may run at once. The key object's host
// schedule is wiped before the call returns; its device copy is freed, not
// wiped (see AES::~AES).
//
// |counter|, |in| and |out| must be device-accessible memory; |in| and |out|
// 4-byte aligned. |counter| must not lie inside |out|.
ORNITH_EXPORT int ctr_encrypt_gpu(const unsigned char *key,
                                  const unsigned char *counter,
                                  unsigned char *in, unsigned long length,
                                  unsigned char *out);

// ctr_decrypt_gpu is ctr_encrypt_gpu: CTR decryption is the same transform.
ORNITH_EXPORT int ctr_decrypt_gpu(const unsigned char *key,
                                  const unsigned char *counter,
                                  unsigned char *in, unsigned long length,
                                  unsigned char *out);

// ossl_is_partially_overlapping returns 1 if the |length|-byte ranges at
// |first| and |second| share a byte without starting at the same address,
// else 0 (equal addresses, touching ranges and length 0 give 0). This is the
// library's own C++ function; OpenSSL's C function of the same name, with an
// int length, is exported beside it.
ORNITH_EXPORT int ossl_is_partially_overlapping(const void *first,
                                                const void *second,
                                                unsigned long length);

#endif
