// Counter block i of a CTR stream, as the CTR loader puts it into the state.
#ifndef ORNITH_GPU_COUNTER_H
#define ORNITH_GPU_COUNTER_H

#include <cuda_runtime.h>

#include "byte_order.h"

namespace ornith {

// The big-endian 64-bit value of the eight bytes at |b| (any alignment),
// read one byte at a time.
__host__ __device__ __forceinline__ unsigned long load_be64_bytes(
    const unsigned char *b) {
  return (static_cast<unsigned long>(load_be32_bytes(b)) << 32) |
         load_be32_bytes(b + 4);
}

// counter_block writes (B + i) mod 2^128 into |s| in state form (word j holds
// bytes 4j..4j+3, little-endian), B being the 16 bytes at |b| read as a
// big-endian integer. The bytes are read one at a time (any alignment) into
// two 64-bit halves; i is added to the low half and its carry to the high
// half, so the result is exact for every 64-bit i: no counter block repeats
// within a call.
__host__ __device__ __forceinline__ void counter_block(const unsigned char *b,
                                                       unsigned long i,
                                                       unsigned int *s) {
  const unsigned long high = load_be64_bytes(b), low = load_be64_bytes(b + 8);
  const unsigned long sum = low + i;
  const unsigned long top = high + (sum < low);  // wraps past 2^128
  s[0] = state_word(static_cast<unsigned>(top >> 32));
  s[1] = state_word(static_cast<unsigned>(top));
  s[2] = state_word(static_cast<unsigned>(sum >> 32));
  s[3] = state_word(static_cast<unsigned>(sum));
}

}  // namespace ornith

#endif
