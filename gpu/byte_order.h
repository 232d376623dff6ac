// Big-endian words: the four bytes at an address read as a big-endian word,
// and such a word in state form. The device forms are byte permutations; the
// host forms are shifts and a byte swap, which the host compiler makes one
// load and one bswap of. Neither can fail.
#ifndef ORNITH_GPU_BYTE_ORDER_H
#define ORNITH_GPU_BYTE_ORDER_H

#include <cuda_runtime.h>

#include "intrinsics.h"

namespace ornith {

// The big-endian word of the four bytes at |b| (any alignment), read one
// byte at a time.
__host__ __device__ __forceinline__ unsigned load_be32_bytes(
    const unsigned char *b) {
#if defined(__CUDA_ARCH__)
  const unsigned high = byte_perm(b[1], b[0], 0x7740);  // b0:b1
  const unsigned low = byte_perm(b[3], b[2], 0x7740);   // b2:b3
  return byte_perm(low, high, 0x5410);
#else
  return (unsigned{b[0]} << 24) | (unsigned{b[1]} << 16) |
         (unsigned{b[2]} << 8) | b[3];
#endif
}

// The big-endian word |be| in state form: its bytes in memory order as a
// little-endian word.
__host__ __device__ __forceinline__ unsigned state_word(unsigned be) {
#if defined(__CUDA_ARCH__)
  return byte_perm(be, 0, 0x0123);
#else
  return __builtin_bswap32(be);
#endif
}

}  // namespace ornith

#endif
