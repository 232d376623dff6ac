// The bitsliced AES kernel (bitsliced.h) and its launches.
//
// Design:
// - Layout. A thread encrypts 32 blocks at once, one per lane of its 32-bit
//   registers: the state is 128 registers, s[8b + k] holding bit k of byte b
//   (memory order, so b = 4 * column + row) of all 32 blocks. Lane L of warp
//   w takes blocks 1024w + 32j + L, j = 0..31 (tuning.h), so that every
//   16-byte load and store of a warp covers 512 consecutive bytes.
// - Into and out of slices: each of the four state words of the 32 blocks is
//   a 32 x 32 bit matrix, transposed in registers (byte permutations for the
//   16- and 8-bit steps on the device, masked shifts for the others). No
//   warp shuffle: the GPU model cannot run them.
// - SubBytes: the Boyar-Peralta circuit (sbox_circuit.h) on each byte's
//   eight slices. ShiftRows: which registers the S-box writes (a renaming, no
//   instruction). MixColumns: XORs of slices, xtime a renaming plus three
//   XORs. AddRoundKey: the library's own device schedule (AES's
//   deviceRoundKeys), four words a round read at addresses fixed by the
//   round number, each key bit spread to a whole word (all ones or zero) by
//   one signed bit-field extract as it is XORed in. Slicing the schedule on
//   the host instead would save that instruction per slice (about 5% of a
//   round) but cost a second device copy of the key.
// - CTR: the counter blocks are formed in slices, not transposed: the
//   thread's first block index is added to the counter once (a 128-bit add,
//   its carry formed by logic rather than a comparison, which would be a
//   predicate on the counter), then the lanes' offsets 32j by a sliced
//   ripple-carry add over the 128 bits. Only the keystream is transposed.
// - Partial batches: a lane whose block lies past the count loads zeros and
//   stores nothing; that test compares the public block index with the
//   public count.
// - The round loop is not unrolled (one round of code, about 2,000
//   instructions, rather than 14); everything inside a round is, so the
//   state stays in registers.
// Nothing here depends on a loaded value for an address, a branch or a
// predicate: the PTX taint check proves it on the built code.
#include "bitsliced.h"

#include <cuda_runtime.h>

#include <stdexcept>
#include <string>

#include "gpu/byte_order.h"
#include "gpu/counter.h"
#include "gpu/intrinsics.h"
#include "gpu/launch.h"
#include "sbox_circuit.h"
#include "tuning.h"

#if defined(__CUDACC__)
#define ORNITH_BITSLICED_BOUNDS __launch_bounds__(ornith::bitsliced::kThreadsPerBlock)
#else
#define ORNITH_BITSLICED_BOUNDS
#endif

namespace ornith::bitsliced {

// A 16-byte block, so that a block is one vector load or store.
struct alignas(16) Block {
  unsigned w[4];
};
static_assert(sizeof(Block) == 16, "a round key is one block");

#if defined(ORNITH_BITSLICED_PLANT_LEAK)
// Test-only: a table read at a state-dependent index, which the taint check
// must report. All zeros, so the planted kernel still encrypts exactly.
__constant__ unsigned kPlantedTable[4] = {0, 0, 0, 0};
#endif

namespace {

constexpr int kStateSlices = 128;

// swap_groups<S> exchanges the high S-bit group of each 2S-bit field of |a|
// with the low group of the same field of |b|: one step of a 32 x 32 bit
// transpose.
template <int S>
__host__ __device__ __forceinline__ void swap_groups(unsigned &a, unsigned &b) {
#if defined(__CUDA_ARCH__)
  if constexpr (S == 16 || S == 8) {
    constexpr unsigned lo = S == 16 ? 0x5410 : 0x6240, hi = S == 16 ? 0x7632 : 0x7351;
    const unsigned x = byte_perm(a, b, lo);
    b = byte_perm(a, b, hi);
    a = x;
    return;
  }
#endif
  constexpr unsigned m = S == 16  ? 0x0000ffffu
                         : S == 8 ? 0x00ff00ffu
                         : S == 4 ? 0x0f0f0f0fu
                         : S == 2 ? 0x33333333u
                                  : 0x55555555u;
  const unsigned t = ((a >> S) ^ b) & m;
  b ^= t;
  a ^= t << S;
}

template <int S>
__host__ __device__ __forceinline__ void transpose_step(unsigned *x) {
#pragma unroll
  for (int i = 0; i < 32; ++i)
    if ((i & S) == 0) swap_groups<S>(x[i], x[i + S]);
}

// transpose32 transposes the 32 x 32 bit matrix x (bit j of x[i] is entry
// (i, j)) in place; it is its own inverse.
__host__ __device__ __forceinline__ void transpose32(unsigned *x) {
  transpose_step<16>(x);
  transpose_step<8>(x);
  transpose_step<4>(x);
  transpose_step<2>(x);
  transpose_step<1>(x);
}

// The slices of the 32 blocks' states from their four words each: words[32w
// + j] is word w of lane j's block on entry.
__host__ __device__ __forceinline__ void to_slices(unsigned (&s)[kStateSlices]) {
#pragma unroll
  for (int w = 0; w < 4; ++w) transpose32(s + 32 * w);
}

// lane_mask(q): bit j set where bit q of j is, for the lanes' offsets.
__host__ __device__ constexpr unsigned lane_mask(int q) {
  unsigned m = 0;
  for (int j = 0; j < 32; ++j)
    if ((j >> q) & 1) m |= 1u << j;
  return m;
}
static_assert(lane_mask(0) == 0xaaaaaaaau && lane_mask(4) == 0xffff0000u, "lane offsets");

// counter_slices writes the slices of the counter blocks (C + first + 32j)
// mod 2^128, j the lane, C the big-endian counter block at |counter| read as
// the library's CTR loader reads it (counter.h). Integer bit p is bit p % 8 of
// byte 15 - p / 8.
__host__ __device__ __forceinline__ void counter_slices(const unsigned char *counter,
                                                        unsigned long first,
                                                        unsigned (&s)[kStateSlices]) {
  const unsigned long low = load_be64_bytes(counter + 8);
  const unsigned long sum = low + first;
  const unsigned long carry = ((low & first) | ((low | first) & ~sum)) >> 63;
  const unsigned long high = load_be64_bytes(counter) + carry;
  // log2(lanes) bits of the offset 32j start at bit 5.
  constexpr int kOffsetShift = 5;
  static_assert(1 << kOffsetShift == kLanes, "offsets 32j");
  unsigned c = 0;  // the carry into bit p, per lane
#pragma unroll
  for (int p = 0; p < 128; ++p) {
    const unsigned long half = p < 64 ? sum : high;
    const unsigned x = 0u - static_cast<unsigned>((half >> (p % 64)) & 1);
    const unsigned m = p >= kOffsetShift && p < 2 * kOffsetShift ? lane_mask(p - kOffsetShift) : 0u;
    s[8 * (15 - p / 8) + p % 8] = x ^ m ^ c;
    c = (x & m) | (c & (x ^ m));
  }
}

// spread(w, p): all ones where bit p of |w| is set, zero otherwise.
template <int P>
__host__ __device__ __forceinline__ unsigned spread(unsigned w) {
#if defined(__CUDA_ARCH__)
  unsigned r;
  asm("bfe.s32 %0, %1, %2, 1;" : "=r"(r) : "r"(w), "n"(P));
  return r;
#else
  return 0u - ((w >> P) & 1);
#endif
}

// add_round_key XORs the round key |key| into the slices. BigEndian: the
// key's words are big-endian (the schedule's middle rounds), otherwise in
// state form (its first and last round keys), as AES::ExpandKey writes them.
template <bool BigEndian, int I = 0>
__host__ __device__ __forceinline__ void add_key_bits(unsigned (&s)[kStateSlices], const Block &key) {
  if constexpr (I < kStateSlices) {
    constexpr int byte = I / 8, bit = I % 8;
    constexpr int at = 8 * (BigEndian ? 3 - byte % 4 : byte % 4) + bit;
    s[I] ^= spread<at>(key.w[byte / 4]);
    add_key_bits<BigEndian, I + 1>(s, key);
  }
}
template <bool BigEndian>
__host__ __device__ __forceinline__ void add_round_key(unsigned (&s)[kStateSlices],
                                                       const Block *__restrict__ key) {
  add_key_bits<BigEndian>(s, *key);
}

// SubBytes and ShiftRows: byte (row r, column c) goes through the S-box to
// column c - r of the same row.
__host__ __device__ __forceinline__ void sub_shift(const unsigned (&s)[kStateSlices],
                                                   unsigned (&t)[kStateSlices]) {
#pragma unroll
  for (int b = 0; b < 16; ++b) {
    const int row = b % 4, column = b / 4;
    sbox(s + 8 * b, t + 8 * (4 * ((column - row + 4) % 4) + row));
  }
}

// MixColumns from |t| into |s|: row r of a column becomes
// 2 a_r + 3 a_{r+1} + a_{r+2} + a_{r+3} = a_r + xtime(a_r + a_{r+1}) + (a_0 +
// a_1 + a_2 + a_3).
__host__ __device__ __forceinline__ void mix_columns(const unsigned (&t)[kStateSlices],
                                                     unsigned (&s)[kStateSlices]) {
#pragma unroll
  for (int c = 0; c < 4; ++c) {
    const unsigned *a = t + 32 * c;  // row r's slices at a + 8r
    unsigned all[8];
#pragma unroll
    for (int k = 0; k < 8; ++k) all[k] = a[k] ^ a[8 + k] ^ a[16 + k] ^ a[24 + k];
#pragma unroll
    for (int r = 0; r < 4; ++r) {
      const unsigned *a0 = a + 8 * r, *a1 = a + 8 * ((r + 1) % 4);
      unsigned d[8], x[8];
#pragma unroll
      for (int k = 0; k < 8; ++k) d[k] = a0[k] ^ a1[k];
      // xtime: multiply by x modulo x^8 + x^4 + x^3 + x + 1.
      x[0] = d[7], x[1] = d[0] ^ d[7], x[2] = d[1], x[3] = d[2] ^ d[7];
      x[4] = d[3] ^ d[7], x[5] = d[4], x[6] = d[5], x[7] = d[6];
#pragma unroll
      for (int k = 0; k < 8; ++k) s[32 * c + 8 * r + k] = a0[k] ^ x[k] ^ all[k];
    }
  }
}

// Encrypts the 32 blocks in |s| with the Nr + 1 round keys at |keys|.
template <int Nr>
__host__ __device__ __forceinline__ void encrypt_slices(unsigned (&s)[kStateSlices],
                                                        const Block *__restrict__ keys) {
  add_round_key<false>(s, keys);
#if defined(ORNITH_BITSLICED_PLANT_LEAK) && defined(__CUDA_ARCH__)
  s[0] ^= kPlantedTable[s[0] & 3];
#endif
  unsigned t[kStateSlices];
#pragma unroll 1
  for (int r = 1; r < Nr; ++r) {
    sub_shift(s, t);
    mix_columns(t, s);
    add_round_key<true>(s, keys + r);
  }
  sub_shift(s, t);
#pragma unroll
  for (int i = 0; i < kStateSlices; ++i) s[i] = t[i];
  add_round_key<false>(s, keys + Nr);
}

}  // namespace

// The kernel: each warp takes batches of 1024 blocks, grid-stride. Ctr:
// |counter| is the first block's counter block and |in| is XORed with the
// keystream; otherwise |in| is encrypted and |counter| unused.
template <int Nr, bool Ctr>
__global__ void ORNITH_BITSLICED_BOUNDS bitsliced_aes(const Block *__restrict__ keys,
                                                      const unsigned char *__restrict__ counter,
                                                      const Block *in, Block *out,
                                                      unsigned long n) {
  const unsigned lane = threadIdx.x % kWarpThreads;
  const unsigned long warps = static_cast<unsigned long>(gridDim.x) * (blockDim.x / kWarpThreads);
  for (unsigned long w = (blockIdx.x * blockDim.x + threadIdx.x) / kWarpThreads; w * kWarpBlocks < n;
       w += warps) {
    const unsigned long first = w * kWarpBlocks + lane;  // lane j's block: first + 32j
    unsigned s[kStateSlices];
    if constexpr (Ctr) {
      counter_slices(counter, first, s);
    } else {
#pragma unroll
      for (int j = 0; j < 32; ++j) {
        const unsigned long i = first + kWarpThreads * j;
        Block b = {};
        if (i < n) b = in[i];
#pragma unroll
        for (int v = 0; v < 4; ++v) s[32 * v + j] = b.w[v];
      }
      to_slices(s);
    }
    encrypt_slices<Nr>(s, keys);
    to_slices(s);  // the transpose is its own inverse
#pragma unroll
    for (int j = 0; j < 32; ++j) {
      const unsigned long i = first + kWarpThreads * j;
      if (i < n) {
        Block b = {{s[j], s[32 + j], s[64 + j], s[96 + j]}};
        if constexpr (Ctr) {
          const Block x = in[i];
#pragma unroll
          for (int v = 0; v < 4; ++v) b.w[v] ^= x.w[v];
        }
        out[i] = b;
      }
    }
  }
}

namespace {

template <bool Ctr>
void dispatch(unsigned rounds, const unsigned *keys, const unsigned char *counter,
              const unsigned char *in, unsigned char *out, std::size_t blocks, cudaStream_t stream) {
  if (rounds != 10 && rounds != 12 && rounds != 14)
    throw std::invalid_argument("bitsliced AES: an AES schedule has 10, 12 or 14 rounds, not " +
                                std::to_string(rounds));
  if (blocks == 0) return;
  const dim3 grid(grid_blocks(blocks)), block(kThreadsPerBlock);
  const Block *k = reinterpret_cast<const Block *>(keys);
  const Block *i = reinterpret_cast<const Block *>(in);
  Block *o = reinterpret_cast<Block *>(out);
  const unsigned long n = blocks;
  if (rounds == 10)
    launch(bitsliced_aes<10, Ctr>, grid, block, stream, k, counter, i, o, n);
  else if (rounds == 12)
    launch(bitsliced_aes<12, Ctr>, grid, block, stream, k, counter, i, o, n);
  else
    launch(bitsliced_aes<14, Ctr>, grid, block, stream, k, counter, i, o, n);
}

}  // namespace

void encrypt_ecb(unsigned rounds, const unsigned *keys, const unsigned char *in, unsigned char *out,
                 std::size_t blocks, cudaStream_t stream) {
  dispatch<false>(rounds, keys, nullptr, in, out, blocks, stream);
}

void encrypt_ctr(unsigned rounds, const unsigned *keys, const unsigned char *counter,
                 const unsigned char *in, unsigned char *out, std::size_t blocks,
                 cudaStream_t stream) {
  dispatch<true>(rounds, keys, counter, in, out, blocks, stream);
}

}  // namespace ornith::bitsliced
