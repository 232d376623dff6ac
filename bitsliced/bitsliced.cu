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
//   eight slices, kSboxBytes bytes side by side. ShiftRows: which registers the S-box writes (a renaming, no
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

// counter_bits<P> writes the slices of integer bits P..127 of the lanes'
// counter blocks, C + 32j for lane j, C's bits in the 32-bit words c[0..3]
// (c[0] the least significant), |carry| the lanes' carries into bit P. Bit
// P is bit P % 8 of byte 15 - P / 8.
template <int P>
__host__ __device__ __forceinline__ void counter_bits(const unsigned (&c)[4], unsigned carry,
                                                      unsigned (&s)[kStateSlices]) {
  if constexpr (P < 128) {
    // The lanes' offsets 32j: log2(32) bits from bit 5.
    constexpr int kOffsetShift = 5;
    static_assert(1 << kOffsetShift == kLanes, "offsets 32j");
    constexpr unsigned m = P >= kOffsetShift && P < 2 * kOffsetShift ? lane_mask(P - kOffsetShift) : 0u;
    const unsigned x = spread<P % 32>(c[P / 32]);
    s[8 * (15 - P / 8) + P % 8] = x ^ m ^ carry;
    counter_bits<P + 1>(c, (x & m) | (carry & (x ^ m)), s);
  }
}

// counter_slices writes the slices of the counter blocks (C + first + 32j)
// mod 2^128, j the lane, C the big-endian counter block at |counter| read as
// the library's CTR loader reads it (counter.h).
__host__ __device__ __forceinline__ void counter_slices(const unsigned char *counter,
                                                        unsigned long first,
                                                        unsigned (&s)[kStateSlices]) {
  const unsigned long low = load_be64_bytes(counter + 8);
  const unsigned long sum = low + first;
  const unsigned long carry = ((low & first) | ((low | first) & ~sum)) >> 63;
  const unsigned long high = load_be64_bytes(counter) + carry;
  const unsigned c[4] = {static_cast<unsigned>(sum), static_cast<unsigned>(sum >> 32),
                         static_cast<unsigned>(high), static_cast<unsigned>(high >> 32)};
  counter_bits<0>(c, 0, s);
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

// Slices<N>: N slices that the S-box circuit takes at once, so that each of
// its gates is N independent instructions in a row: the PTX keeps the
// source's order, and a warp issues its instructions in that order.
template <int N>
struct Slices {
  unsigned w[N];
};
template <int N>
__host__ __device__ __forceinline__ Slices<N> operator^(const Slices<N> &a, const Slices<N> &b) {
  Slices<N> r;
#pragma unroll
  for (int i = 0; i < N; ++i) r.w[i] = a.w[i] ^ b.w[i];
  return r;
}
template <int N>
__host__ __device__ __forceinline__ Slices<N> operator&(const Slices<N> &a, const Slices<N> &b) {
  Slices<N> r;
#pragma unroll
  for (int i = 0; i < N; ++i) r.w[i] = a.w[i] & b.w[i];
  return r;
}
template <int N>
__host__ __device__ __forceinline__ Slices<N> operator~(const Slices<N> &a) {
  Slices<N> r;
#pragma unroll
  for (int i = 0; i < N; ++i) r.w[i] = ~a.w[i];
  return r;
}

// SubBytes and ShiftRows: byte (row r, column c) goes through the S-box to
// column c - r of the same row; kSboxBytes bytes at a time.
__host__ __device__ __forceinline__ void sub_shift(const unsigned (&s)[kStateSlices],
                                                   unsigned (&t)[kStateSlices]) {
  constexpr int N = kSboxBytes;
  static_assert(16 % N == 0, "whole groups of bytes");
#pragma unroll
  for (int g = 0; g < 16; g += N) {
    Slices<N> x[8], y[8];
#pragma unroll
    for (int k = 0; k < 8; ++k)
#pragma unroll
      for (int i = 0; i < N; ++i) x[k].w[i] = s[8 * (g + i) + k];
    sbox(x, y);
#pragma unroll
    for (int i = 0; i < N; ++i) {
      const int b = g + i, row = b % 4, column = b / 4;
      const int to = 4 * ((column - row + 4) % 4) + row;
#pragma unroll
      for (int k = 0; k < 8; ++k) t[8 * to + k] = y[k].w[i];
    }
  }
}

// MixColumns from |t| into |s|: row r of a column becomes
// 2 a_r + 3 a_{r+1} + a_{r+2} + a_{r+3} = xtime(d_r) + d_{r+1} + a_{r+3},
// with d_r = a_r + a_{r+1}: 108 XORs a column.
__host__ __device__ __forceinline__ void mix_columns(const unsigned (&t)[kStateSlices],
                                                     unsigned (&s)[kStateSlices]) {
#pragma unroll
  for (int c = 0; c < 4; ++c) {
    const unsigned *a = t + 32 * c;  // row r's slices at a + 8r
    unsigned d[4][8];
#pragma unroll
    for (int r = 0; r < 4; ++r)
#pragma unroll
      for (int k = 0; k < 8; ++k) d[r][k] = a[8 * r + k] ^ a[8 * ((r + 1) % 4) + k];
#pragma unroll
    for (int r = 0; r < 4; ++r) {
      const unsigned *e = d[r], *f = d[(r + 1) % 4], *a3 = a + 8 * ((r + 3) % 4);
      // xtime(e): e times x modulo x^8 + x^4 + x^3 + x + 1.
      const unsigned x[8] = {e[7], e[0] ^ e[7], e[1], e[2] ^ e[7], e[3] ^ e[7], e[4], e[5], e[6]};
#pragma unroll
      for (int k = 0; k < 8; ++k) s[32 * c + 8 * r + k] = x[k] ^ f[k] ^ a3[k];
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
