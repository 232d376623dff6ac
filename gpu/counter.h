// Counter block i of a CTR stream, as the CTR loader puts it into the state.
#ifndef ORNITH_GPU_COUNTER_H
#define ORNITH_GPU_COUNTER_H

#include <cuda_runtime.h>

namespace ornith {

// counter_block writes (B + i) mod 2^128 into |s| in state form (word j holds
// bytes 4j..4j+3, little-endian), B being the 16 bytes at |b| read as a
// big-endian integer. The bytes are read one at a time (any alignment) and
// added from the last with a 64-bit carry (its overflow kept), so the result
// is exact for every 64-bit i: no counter block repeats within a call.
__host__ __device__ __forceinline__ void counter_block(const unsigned char *b,
                                                       unsigned long i,
                                                       unsigned int *s) {
  unsigned long carry = i;
#pragma unroll
  for (int j = 3; j >= 0; --j) {
    unsigned int word = 0;
#pragma unroll
    for (int k = 3; k >= 0; --k) {
      const unsigned long sum = carry + b[4 * j + k];
      const unsigned long overflow = sum < carry;  // only for i near 2^64
      word |= static_cast<unsigned int>(sum & 0xff) << (8 * k);
      carry = (sum >> 8) | (overflow << 56);
    }
    s[j] = word;
  }
}

}  // namespace ornith

#endif
