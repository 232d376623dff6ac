// AES_encrypt: the GPU block kernel. It encrypts block indices below |n|
// with the table method, one thread per block (a grid-stride loop covers
// grids with fewer threads than blocks). Where a block comes from and where
// its result goes is up to the |load| and |store| function objects:
//   load(i, state)  fills the four state words with block i's input,
//   store(state, i) takes block i's encrypted state;
// state word j holds bytes 4j..4j+3 of the block, little-endian. The round
// keys are in the form AES::ExpandKey writes: round keys 0 and Nr
// byte-swapped, the others big-endian.
#ifndef ORNITH_GPU_AES_KERNEL_CUH
#define ORNITH_GPU_AES_KERNEL_CUH

#include <cuda_runtime.h>

#include "device_tables.cuh"

namespace ornith {

__device__ __forceinline__ unsigned b0(unsigned x) { return x & 0xff; }
__device__ __forceinline__ unsigned b1(unsigned x) { return (x >> 8) & 0xff; }
__device__ __forceinline__ unsigned b2(unsigned x) { return (x >> 16) & 0xff; }
__device__ __forceinline__ unsigned b3(unsigned x) { return x >> 24; }

// Encrypts one block held in |s| in place.
template <int Nr>
__device__ __forceinline__ void encrypt_block(unsigned (&s)[4],
                                              const unsigned *rk) {
  unsigned s0 = s[0] ^ rk[0], s1 = s[1] ^ rk[1];
  unsigned s2 = s[2] ^ rk[2], s3 = s[3] ^ rk[3];

  // Round 1 reads row k of each column from byte k of a little-endian word
  // and produces big-endian words.
  unsigned t0 = cTe0[b0(s0)] ^ cTe1[b1(s1)] ^ cTe2[b2(s2)] ^ cTe3[b3(s3)] ^ rk[4];
  unsigned t1 = cTe0[b0(s1)] ^ cTe1[b1(s2)] ^ cTe2[b2(s3)] ^ cTe3[b3(s0)] ^ rk[5];
  unsigned t2 = cTe0[b0(s2)] ^ cTe1[b1(s3)] ^ cTe2[b2(s0)] ^ cTe3[b3(s1)] ^ rk[6];
  unsigned t3 = cTe0[b0(s3)] ^ cTe1[b1(s0)] ^ cTe2[b2(s1)] ^ cTe3[b3(s2)] ^ rk[7];

  // Rounds 2..Nr-1 are the classic big-endian table rounds.
#pragma unroll
  for (int r = 2; r < Nr; ++r) {
    const unsigned *k = rk + 4 * r;
    s0 = cTe0[b3(t0)] ^ cTe1[b2(t1)] ^ cTe2[b1(t2)] ^ cTe3[b0(t3)] ^ k[0];
    s1 = cTe0[b3(t1)] ^ cTe1[b2(t2)] ^ cTe2[b1(t3)] ^ cTe3[b0(t0)] ^ k[1];
    s2 = cTe0[b3(t2)] ^ cTe1[b2(t3)] ^ cTe2[b1(t0)] ^ cTe3[b0(t1)] ^ k[2];
    s3 = cTe0[b3(t3)] ^ cTe1[b2(t0)] ^ cTe2[b1(t1)] ^ cTe3[b0(t2)] ^ k[3];
    t0 = s0, t1 = s1, t2 = s2, t3 = s3;
  }

  // Round Nr writes row k into byte k again: little-endian output.
  const unsigned *k = rk + 4 * Nr;
  s[0] = (cTe4[b3(t0)] & 0x000000ff) ^ (cTe4[b2(t1)] & 0x0000ff00) ^
         (cTe4[b1(t2)] & 0x00ff0000) ^ (cTe4[b0(t3)] & 0xff000000) ^ k[0];
  s[1] = (cTe4[b3(t1)] & 0x000000ff) ^ (cTe4[b2(t2)] & 0x0000ff00) ^
         (cTe4[b1(t3)] & 0x00ff0000) ^ (cTe4[b0(t0)] & 0xff000000) ^ k[1];
  s[2] = (cTe4[b3(t2)] & 0x000000ff) ^ (cTe4[b2(t3)] & 0x0000ff00) ^
         (cTe4[b1(t0)] & 0x00ff0000) ^ (cTe4[b0(t1)] & 0xff000000) ^ k[2];
  s[3] = (cTe4[b3(t3)] & 0x000000ff) ^ (cTe4[b2(t0)] & 0x0000ff00) ^
         (cTe4[b1(t1)] & 0x00ff0000) ^ (cTe4[b0(t2)] & 0xff000000) ^ k[3];
}

}  // namespace ornith

// The launch entries of the instances are exported: the explicit visibility
// here carries over to them as long as the template arguments are visible.
template <int Nr, class Loader, class Storer>
__global__ void __attribute__((visibility("default")))
AES_encrypt(Loader load, Storer store, unsigned int *rk, unsigned long n) {
  // Thread numbers are 32-bit, as on the device; the index is 64-bit.
  unsigned long i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const unsigned long step = blockDim.x * gridDim.x;
  do {
    unsigned state[4];
    load(i, state);
    ornith::encrypt_block<Nr>(state, rk);
    store(state, i);
    i += step;
  } while (i < n);
}

#endif
