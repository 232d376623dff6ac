// byte_perm and read_only: the two device intrinsics the kernel uses, with
// plain C++ forms for host code (nvcc's host pass and the emulated build),
// which compile the same sources. Neither can fail.
#ifndef ORNITH_GPU_INTRINSICS_H
#define ORNITH_GPU_INTRINSICS_H

#include <cuda_runtime.h>

namespace ornith {

// byte_perm(x, y, s): byte k of the result is byte (s >> 4k) & 7 of the
// eight bytes y:x (x is bytes 0..3), as __byte_perm; selector bit 3 (sign
// replication) is not used by the library and not modelled on the host.
__host__ __device__ __forceinline__ unsigned byte_perm(unsigned x, unsigned y,
                                                       unsigned s) {
#if defined(__CUDA_ARCH__)
  return __byte_perm(x, y, s);
#else
  const unsigned long long bytes =
      (static_cast<unsigned long long>(y) << 32) | x;
  unsigned out = 0;
  for (int k = 0; k < 4; ++k)
    out |= static_cast<unsigned>((bytes >> (8 * ((s >> (4 * k)) & 7))) & 0xff)
           << (8 * k);
  return out;
#endif
}

// read_only(p): *p through the read-only data cache (__ldg). Only for data
// that no thread writes while the kernel runs, such as the AES tables.
__host__ __device__ __forceinline__ unsigned read_only(const unsigned *p) {
#if defined(__CUDA_ARCH__)
  return __ldg(p);
#else
  return *p;
#endif
}

}  // namespace ornith

#endif
