// AES_encrypt: the GPU block kernel. It encrypts block indices below |n|
// with the table method, one thread per block (a grid-stride loop covers
// grids with fewer threads than blocks). Where a block comes from and where
// its result goes is up to the |load| and |store| function objects:
//   load(i, state)  fills the four state words with block i's input,
//   store(state, i) takes block i's encrypted state;
// state word j holds bytes 4j..4j+3 of the block, little-endian. The round
// keys are in the form AES::ExpandKey writes: round keys 0 and Nr
// byte-swapped, the others big-endian. Nothing is checked: a bad pointer
// faults on the device.
#ifndef ORNITH_GPU_AES_KERNEL_CUH
#define ORNITH_GPU_AES_KERNEL_CUH

#include <cuda_runtime.h>

#include "device_tables.cuh"
#include "intrinsics.h"
#include "tuning.h"

namespace ornith {

// Byte k of x, bk(x) = (x >> 8k) & 0xff, as a table index: one byte
// permutation (ptxas folds the index scaling into the address add, while a
// mask or shift costs a second instruction on sm_52).
template <int k>
__device__ __forceinline__ unsigned byte_of(unsigned x) {
  return byte_perm(x, 0, 0x4440 + k);
}

// table[index] through the read-only data path. Before sm_70 the byte
// offset is formed in 32 bits and then added to the table's address (a
// shifted add and an add with carry on sm_52, where a 64-bit index costs
// more); from sm_70 on, a wide multiply-add forms the whole address in one
// instruction.
__device__ __forceinline__ unsigned lookup(const unsigned *table,
                                           unsigned index) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 700
  return read_only(table + index);
#else
  const unsigned offset = index * 4u;  // 4-byte entries
  return read_only(reinterpret_cast<const unsigned *>(
      reinterpret_cast<const char *>(table) + offset));
#endif
}

// Column j of a table round, from the state words a, b, c, d of columns j,
// j+1, j+2, j+3 (ShiftRows: row k of the new column comes from column j+k,
// through table k). Round 1 takes row k from byte k of a little-endian word,
// the middle rounds from byte 3-k of a big-endian one; both give big-endian
// output. |Masked| forms the cTe3 index with a mask (kMaskedRoundBeforeLast).
template <bool LittleEndianIn, bool Masked = false>
__device__ __forceinline__ unsigned table_column(unsigned a, unsigned b,
                                                 unsigned c, unsigned d,
                                                 unsigned key) {
  constexpr int r0 = LittleEndianIn ? 0 : 3, r1 = LittleEndianIn ? 1 : 2;
  constexpr int r2 = LittleEndianIn ? 2 : 1, r3 = LittleEndianIn ? 3 : 0;
  static_assert(!(Masked && LittleEndianIn), "masking is for byte 0");
  const unsigned i3 = Masked ? d & 0xff : byte_of<r3>(d);
  return lookup(cTe0, byte_of<r0>(a)) ^ lookup(cTe1, byte_of<r1>(b)) ^
         lookup(cTe2, byte_of<r2>(c)) ^ lookup(cTe3, i3) ^ key;
}

// One table round on |s| with the round key at |k|.
template <bool LittleEndianIn, bool Masked = false>
__device__ __forceinline__ void table_round(unsigned (&s)[4],
                                            const unsigned *k) {
  const unsigned t0 =
      table_column<LittleEndianIn, Masked>(s[0], s[1], s[2], s[3], k[0]);
  const unsigned t1 =
      table_column<LittleEndianIn, Masked>(s[1], s[2], s[3], s[0], k[1]);
  const unsigned t2 =
      table_column<LittleEndianIn, Masked>(s[2], s[3], s[0], s[1], k[2]);
  const unsigned t3 =
      table_column<LittleEndianIn, Masked>(s[3], s[0], s[1], s[2], k[3]);
  s[0] = t0, s[1] = t1, s[2] = t2, s[3] = t3;
}

// Rounds R..Nr-1, unrolled by recursion rather than by a pragma, which not
// every toolkit honours here: each instance's rounds are straight-line code
// with fixed round-key offsets.
template <int R, int Nr>
__device__ __forceinline__ void middle_rounds(unsigned (&s)[4],
                                              const unsigned *rk) {
  if constexpr (R < Nr) {
    table_round<false, R == Nr - kMaskedRoundBeforeLast>(s, rk + 4 * R);
    middle_rounds<R + 1, Nr>(s, rk);
  }
}

// Column j of the last round: row k is S[b(3-k)] of column j+k, taken from
// cTe4 (S[x] in all four bytes) masked to byte k, which gives little-endian
// output.
__device__ __forceinline__ unsigned last_column(unsigned a, unsigned b,
                                                unsigned c, unsigned d,
                                                unsigned key) {
  return (lookup(cTe4, byte_of<3>(a)) & 0x000000ff) ^
         (lookup(cTe4, byte_of<2>(b)) & 0x0000ff00) ^
         (lookup(cTe4, byte_of<1>(c)) & 0x00ff0000) ^
         (lookup(cTe4, byte_of<0>(d)) & 0xff000000) ^ key;
}

// Encrypts the block held in |s| in place with the 4Nr+4 words at |rk|.
template <int Nr>
__device__ __forceinline__ void encrypt_block(unsigned (&s)[4],
                                              const unsigned *rk) {
  for (int j = 0; j < 4; ++j) s[j] ^= rk[j];
  table_round<true>(s, rk + 4);  // little-endian in, big-endian out
  middle_rounds<2, Nr>(s, rk);
  const unsigned *k = rk + 4 * Nr;
  const unsigned o0 = last_column(s[0], s[1], s[2], s[3], k[0]);
  const unsigned o1 = last_column(s[1], s[2], s[3], s[0], k[1]);
  const unsigned o2 = last_column(s[2], s[3], s[0], s[1], k[2]);
  const unsigned o3 = last_column(s[3], s[0], s[1], s[2], k[3]);
  s[0] = o0, s[1] = o1, s[2] = o2, s[3] = o3;
}

}  // namespace ornith

// The launch entries of the instances are exported: the template's default
// visibility carries over to them as long as the template arguments are
// visible. (A pragma rather than an attribute: nvcc copies an attribute onto
// its static device stubs too, where the host compiler ignores it.)
#pragma GCC visibility push(default)
template <int Nr, class Loader, class Storer>
__global__ void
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
#pragma GCC visibility pop

#endif
