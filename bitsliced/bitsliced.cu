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
// - SubBytes: the 115-gate Boyar-Peralta circuit (sbox_circuit.h) on each
//   byte's eight slices, kSboxBytes bytes side by side; its affine constant
//   is added with the round keys instead (4 instructions a round rather than
//   64 NOTs). ShiftRows: which registers the S-box writes (a renaming, no
//   instruction). MixColumns: XORs of slices, xtime a renaming plus three
//   XORs. AddRoundKey: the library's own device schedule (AES's
//   deviceRoundKeys), four words a round read, a round ahead, at addresses
//   fixed by the round number, each key bit spread to a whole word (all
//   ones or zero) by one signed bit-field extract. Slicing the schedule on
//   the host instead would save that instruction per slice (about 5 % of a
//   round) but cost a second device copy of the key.
// - Instruction order: the logic operations are single PTX instructions in
//   an order where each one's inputs come from a dozen or more instructions
//   before (op_xor and the rest below), so that a warp issues them back to
//   back.
// - CTR: the counter blocks are formed in slices, not transposed: the
//   thread's first block index is added to the counter once (a 128-bit add,
//   its carry formed by logic rather than a comparison, which would be a
//   predicate on the counter), then the lanes' offsets 32j by a sliced
//   ripple-carry add of five bits and, above them, a carry that selects per
//   lane between two values computed once (counter_slices). Only the
//   keystream is transposed.
// - Partial batches: a lane whose block lies past the count loads zeros and
//   stores nothing; that test compares the public block index with the
//   public count.
// - The round loop is not unrolled (one round of code, 2,541 PTX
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
// Test-only: a table in global memory read at a state-dependent index,
// which the taint check must report. All zeros, so the planted kernel still
// encrypts exactly.
__device__ unsigned kPlantedTable[4] = {0, 0, 0, 0};
#endif

namespace {

constexpr int kStateSlices = 128;

// The logic operations of the kernel. On the device each is one PTX
// instruction written as such, so that the compiler keeps them, and their
// order, as the source has them: it would otherwise reassociate the XORs of
// neighbouring gates into chains in which each instruction waits for the one
// before. Everything here is laid out so that an instruction's inputs come
// from at least a dozen instructions earlier (the PTX keeps the source's
// order, and a warp issues its instructions in that order; ptxas schedules
// the machine code anyway).
#if defined(__CUDA_ARCH__)
// ORNITH_BITSLICED_OP(name, ptx, host) defines unsigned name(unsigned a,
// unsigned b): the PTX instruction |ptx| on the device, |host| elsewhere.
#define ORNITH_BITSLICED_OP(name, ptx, host)                              \
  __device__ __forceinline__ unsigned name(unsigned a, unsigned b) {     \
    unsigned r;                                                          \
    asm(ptx " %0, %1, %2;" : "=r"(r) : "r"(a), "r"(b));                  \
    return r;                                                            \
  }
// ORNITH_BITSLICED_IMM_OP(name, ptx, host) defines template <int N> unsigned
// name(unsigned a) of the PTX instruction |ptx| with the immediate N.
#define ORNITH_BITSLICED_IMM_OP(name, ptx, host)                          \
  template <int N>                                                       \
  __device__ __forceinline__ unsigned name(unsigned a) {                 \
    unsigned r;                                                          \
    asm(ptx " %0, %1, %2;" : "=r"(r) : "r"(a), "n"(N));                  \
    return r;                                                            \
  }
#else
#define ORNITH_BITSLICED_OP(name, ptx, host) \
  inline unsigned name(unsigned a, unsigned b) { return host; }
#define ORNITH_BITSLICED_IMM_OP(name, ptx, host) \
  template <int N>                               \
  inline unsigned name(unsigned a) {             \
    return host;                                 \
  }
#endif
ORNITH_BITSLICED_OP(op_xor, "xor.b32", a ^ b)
ORNITH_BITSLICED_OP(op_and, "and.b32", a & b)
ORNITH_BITSLICED_OP(op_or, "or.b32", a | b)
ORNITH_BITSLICED_IMM_OP(op_and_const, "and.b32", a & static_cast<unsigned>(N))
ORNITH_BITSLICED_IMM_OP(op_shr, "shr.b32", a >> N)
ORNITH_BITSLICED_IMM_OP(op_shl, "shl.b32", a << N)
#undef ORNITH_BITSLICED_OP
#undef ORNITH_BITSLICED_IMM_OP
// spread<P>(w): all ones where bit P of |w| is set, zero otherwise (one
// signed bit-field extract).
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

// transpose_step<S> exchanges, for each of the 16 pairs (i, i + S) with bit
// S of i clear, the high S-bit group of each 2S-bit field of x[i] with the
// low group of the same field of x[i + S]: one step of a 32 x 32 bit
// transpose. Each operation is done for all pairs before the next.
template <int S>
__host__ __device__ __forceinline__ void transpose_step(unsigned *x) {
  constexpr int kPairs = 16;
  const auto lo = [](int q) { return q / S * 2 * S + q % S; };
#if defined(__CUDA_ARCH__)
  if constexpr (S == 16 || S == 8) {
    constexpr unsigned low = S == 16 ? 0x5410 : 0x6240, high = S == 16 ? 0x7632 : 0x7351;
    unsigned t[kPairs];
#pragma unroll
    for (int q = 0; q < kPairs; ++q) t[q] = byte_perm(x[lo(q)], x[lo(q) + S], low);
#pragma unroll
    for (int q = 0; q < kPairs; ++q) x[lo(q) + S] = byte_perm(x[lo(q)], x[lo(q) + S], high);
#pragma unroll
    for (int q = 0; q < kPairs; ++q) x[lo(q)] = t[q];
    return;
  }
#endif
  constexpr unsigned m = S == 16  ? 0x0000ffffu
                         : S == 8 ? 0x00ff00ffu
                         : S == 4 ? 0x0f0f0f0fu
                         : S == 2 ? 0x33333333u
                                  : 0x55555555u;
  unsigned t[kPairs];
#pragma unroll
  for (int q = 0; q < kPairs; ++q) t[q] = op_shr<S>(x[lo(q)]);
#pragma unroll
  for (int q = 0; q < kPairs; ++q) t[q] = op_xor(t[q], x[lo(q) + S]);
#pragma unroll
  for (int q = 0; q < kPairs; ++q) t[q] = op_and_const<m>(t[q]);
#pragma unroll
  for (int q = 0; q < kPairs; ++q) x[lo(q) + S] = op_xor(x[lo(q) + S], t[q]);
#pragma unroll
  for (int q = 0; q < kPairs; ++q) t[q] = op_shl<S>(t[q]);
#pragma unroll
  for (int q = 0; q < kPairs; ++q) x[lo(q)] = op_xor(x[lo(q)], t[q]);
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

// The 128-bit sum of |x| and |y| (each two 64-bit halves, [0] the low one),
// its carry formed by logic rather than a comparison (which would be a
// predicate on the counter).
// On the device the carry's logic is written out as PTX: for an addend of
// 2^10 the compiler would fold it into an add of -2^63 + 2^10, which the GPU
// model computes wrongly.
__host__ __device__ __forceinline__ void add128(const unsigned long (&x)[2], unsigned long y_low,
                                                unsigned long (&sum)[2]) {
  sum[0] = x[0] + y_low;
#if defined(__CUDA_ARCH__)
  unsigned long both, either, wrapped, carry;
  asm("and.b64 %0, %1, %2;" : "=l"(both) : "l"(x[0]), "l"(y_low));
  asm("or.b64 %0, %1, %2;" : "=l"(either) : "l"(x[0]), "l"(y_low));
  asm("not.b64 %0, %1;" : "=l"(wrapped) : "l"(sum[0]));
  asm("and.b64 %0, %1, %2;" : "=l"(either) : "l"(either), "l"(wrapped));
  asm("or.b64 %0, %1, %2;" : "=l"(both) : "l"(both), "l"(either));
  asm("shr.u64 %0, %1, 63;" : "=l"(carry) : "l"(both));
#else
  const unsigned long carry = ((x[0] & y_low) | ((x[0] | y_low) & ~sum[0])) >> 63;
#endif
  sum[1] = x[1] + carry;
}

// spread_bits<P, End>(w, out) spreads bits P..End-1 of the 128-bit value |w| (its
// 32-bit words, w[0] the least significant) into out[P..End-1].
template <int P, int End>
__host__ __device__ __forceinline__ void spread_bits(const unsigned (&w)[4], unsigned (&out)[128]) {
  if constexpr (P < End) {
    out[P] = spread<P % 32>(w[P / 32]);
    spread_bits<P + 1, End>(w, out);
  }
}
__host__ __device__ __forceinline__ void words_of(const unsigned long (&v)[2], unsigned (&w)[4]) {
  w[0] = static_cast<unsigned>(v[0]), w[1] = static_cast<unsigned>(v[0] >> 32);
  w[2] = static_cast<unsigned>(v[1]), w[3] = static_cast<unsigned>(v[1] >> 32);
}

// counter_slices writes the slices of the counter blocks (C + first + 32j)
// mod 2^128, j the lane, C the big-endian counter block at |counter| read as
// the library's CTR loader reads it (counter.h); integer bit p is bit p % 8
// of byte 15 - p / 8. With X = C + first (one 128-bit add for the thread),
// bits 0..4 are X's; bits 5..9 add the lane's j by a sliced ripple carry;
// above them a lane either keeps X's bits or, where that add carried, has
// those of X + 2^10, which differ from X's in the bits of D = X ^ (X + 2^10).
__host__ __device__ __forceinline__ void counter_slices(const unsigned char *counter,
                                                        unsigned long first,
                                                        unsigned (&s)[kStateSlices]) {
  constexpr int kOffsetShift = 5;  // the lanes' offsets 32j: log2(32) bits from bit 5
  static_assert(1 << kOffsetShift == kLanes, "offsets 32j");
  constexpr int kAbove = 2 * kOffsetShift;
  const unsigned long c[2] = {load_be64_bytes(counter + 8), load_be64_bytes(counter)};
  unsigned long x[2], up[2];
  add128(c, first, x);
  add128(x, 1ul << kAbove, up);
  const unsigned long diff[2] = {x[0] ^ up[0], x[1] ^ up[1]};
  unsigned xw[4], dw[4], xs[128], ds[128];
  words_of(x, xw);
  words_of(diff, dw);
  spread_bits<0, 128>(xw, xs);
  spread_bits<kAbove, 128>(dw, ds);
  unsigned v[128];
#pragma unroll
  for (int p = 0; p < kOffsetShift; ++p) v[p] = xs[p];
  unsigned carry = 0;  // per lane, into bit p
#pragma unroll
  for (int p = kOffsetShift; p < kAbove; ++p) {
    const unsigned m = lane_mask(p - kOffsetShift), h = op_xor(xs[p], m);
    v[p] = op_xor(h, carry);
    carry = op_or(op_and(xs[p], m), op_and(carry, h));
  }
#pragma unroll
  for (int p = kAbove; p < 128; ++p) ds[p] = op_and(ds[p], carry);
#pragma unroll
  for (int p = kAbove; p < 128; ++p) v[p] = op_xor(xs[p], ds[p]);
#pragma unroll
  for (int p = 0; p < 128; ++p) s[8 * (15 - p / 8) + p % 8] = v[p];
}

// add_round_key XORs the round key |key| into the slices. BigEndian: the
// key's words are big-endian (the schedule's middle rounds), otherwise in
// state form (its first and last round keys), as AES::ExpandKey writes them.
template <bool BigEndian, int I = 0>
__host__ __device__ __forceinline__ void key_slices(const Block &key, unsigned (&k)[kStateSlices]) {
  if constexpr (I < kStateSlices) {
    constexpr int byte = I / 8, bit = I % 8;
    constexpr int at = 8 * (BigEndian ? 3 - byte % 4 : byte % 4) + bit;
    k[I] = spread<at>(key.w[byte / 4]);
    key_slices<BigEndian, I + 1>(key, k);
  }
}
// With |Constant|, the key has 0x63 added to every byte: the S-box's affine
// constant, which the kernel's S-boxes leave out (sbox<false>). ShiftRows
// moves a constant that every byte has nowhere, and MixColumns maps it to
// itself (2 + 3 + 1 + 1 = 1), so each round's output is the true one plus it
// until the next round key takes it out.
template <bool BigEndian, bool Constant>
__host__ __device__ __forceinline__ void add_round_key(unsigned (&s)[kStateSlices], Block key) {
  constexpr unsigned kEveryByte = kAffineConstant * 0x01010101u;
  if constexpr (Constant)
#pragma unroll
    for (int w = 0; w < 4; ++w) key.w[w] = op_xor(key.w[w], kEveryByte);
  unsigned k[kStateSlices];
  key_slices<BigEndian>(key, k);
#pragma unroll
  for (int i = 0; i < kStateSlices; ++i) s[i] = op_xor(s[i], k[i]);
}

// Slices<N>: N slices that the S-box circuit takes at once, so that each of
// its gates is N independent instructions in a row.
template <int N>
struct Slices {
  unsigned w[N];
};
template <int N>
__host__ __device__ __forceinline__ Slices<N> operator^(const Slices<N> &a, const Slices<N> &b) {
  Slices<N> r;
#pragma unroll
  for (int i = 0; i < N; ++i) r.w[i] = op_xor(a.w[i], b.w[i]);
  return r;
}
template <int N>
__host__ __device__ __forceinline__ Slices<N> operator&(const Slices<N> &a, const Slices<N> &b) {
  Slices<N> r;
#pragma unroll
  for (int i = 0; i < N; ++i) r.w[i] = op_and(a.w[i], b.w[i]);
  return r;
}
// SubBytes without the affine constant (add_round_key adds it) and
// ShiftRows: byte (row r, column c) goes through the S-box to column c - r
// of the same row; kSboxBytes bytes at a time.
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
    sbox<false>(x, y);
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
// with d_r = a_r + a_{r+1}: 108 XORs a column, each step for all four
// columns before the next.
__host__ __device__ __forceinline__ void mix_columns(const unsigned (&t)[kStateSlices],
                                                     unsigned (&s)[kStateSlices]) {
  // a(c, r, k): slice k of row r of column c.
  const auto a = [&t](int c, int r, int k) { return t[32 * c + 8 * (r % 4) + k]; };
  unsigned d[4][4][8], x[4][4][8];
#pragma unroll
  for (int c = 0; c < 4; ++c)
#pragma unroll
    for (int r = 0; r < 4; ++r)
#pragma unroll
      for (int k = 0; k < 8; ++k) d[c][r][k] = op_xor(a(c, r, k), a(c, r + 1, k));
  // xtime(d): d times x modulo x^8 + x^4 + x^3 + x + 1.
#pragma unroll
  for (int c = 0; c < 4; ++c)
#pragma unroll
    for (int r = 0; r < 4; ++r) {
      const unsigned *e = d[c][r];
      x[c][r][0] = e[7], x[c][r][2] = e[1], x[c][r][5] = e[4], x[c][r][6] = e[5], x[c][r][7] = e[6];
      x[c][r][1] = op_xor(e[0], e[7]);
      x[c][r][3] = op_xor(e[2], e[7]);
      x[c][r][4] = op_xor(e[3], e[7]);
    }
#pragma unroll
  for (int c = 0; c < 4; ++c)
#pragma unroll
    for (int r = 0; r < 4; ++r)
#pragma unroll
      for (int k = 0; k < 8; ++k) x[c][r][k] = op_xor(x[c][r][k], d[c][(r + 1) % 4][k]);
#pragma unroll
  for (int c = 0; c < 4; ++c)
#pragma unroll
    for (int r = 0; r < 4; ++r)
#pragma unroll
      for (int k = 0; k < 8; ++k) s[32 * c + 8 * r + k] = op_xor(x[c][r][k], a(c, r + 3, k));
}

// Encrypts the 32 blocks in |s| with the Nr + 1 round keys at |keys|. Each
// round key is read a round before it is needed, so that the read's latency
// passes while the round before runs.
template <int Nr>
__host__ __device__ __forceinline__ void encrypt_slices(unsigned (&s)[kStateSlices],
                                                        const Block *__restrict__ keys) {
  add_round_key<false, false>(s, keys[0]);
#if defined(ORNITH_BITSLICED_PLANT_LEAK) && defined(__CUDA_ARCH__)
  s[0] ^= kPlantedTable[s[0] & 3];
#endif
  unsigned t[kStateSlices];
  Block next = keys[1];
#pragma unroll 1
  for (int r = 1; r < Nr; ++r) {
    const Block key = next;
    next = keys[r + 1];
    sub_shift(s, t);
    mix_columns(t, s);
    add_round_key<true, true>(s, key);
  }
  sub_shift(s, t);
#pragma unroll
  for (int i = 0; i < kStateSlices; ++i) s[i] = t[i];
  add_round_key<false, true>(s, next);
}

}  // namespace

// ctr_group<G> reads group G of a whole CTR batch's input: the kReadGroup
// blocks from lane block G * kReadGroup on (lane j's block is first + 32j),
// their reads in flight together.
template <int G>
__host__ __device__ __forceinline__ void ctr_group(const Block *in, unsigned long first,
                                                   Block (&x)[kReadGroup]) {
#pragma unroll
  for (int j = 0; j < kReadGroup; ++j) x[j] = in[first + kWarpThreads * (G * kReadGroup + j)];
}

// ctr_whole<G> writes groups G.. of a whole CTR batch: the keystream words
// |s| (s[32v + j]: word v of lane block j) XOR the input, whose group G is
// |x|. The next group is read before this one is written, so that a batch
// waits for its reads about once rather than once a block. In place (|in| =
// |out|) is fine: no block is read after it is written.
template <int G = 0>
__host__ __device__ __forceinline__ void ctr_whole(const unsigned (&s)[kStateSlices], const Block *in,
                                                   Block *out, unsigned long first,
                                                   const Block (&x)[kReadGroup]) {
  if constexpr (G < kLanes / kReadGroup) {
    Block next[kReadGroup];
    if constexpr (G + 1 < kLanes / kReadGroup) ctr_group<G + 1>(in, first, next);
#pragma unroll
    for (int j = 0; j < kReadGroup; ++j) {
      const int b = G * kReadGroup + j;
      Block o = {{s[b], s[32 + b], s[64 + b], s[96 + b]}};
#pragma unroll
      for (int v = 0; v < 4; ++v) o.w[v] ^= x[j].w[v];
      out[first + kWarpThreads * b] = o;
    }
    ctr_whole<G + 1>(s, in, out, first, next);
  }
}

// The kernel: each warp takes batches of 1024 blocks, grid-stride. Ctr:
// |counter| is the first block's counter block and |in| is XORed with the
// keystream; otherwise |in| is encrypted and |counter| unused. Each block's
// read and write is tested against the count, except in a whole CTR batch
// (every block below the count, the same for the whole warp), whose input
// is read a group ahead of its use (ctr_whole). On the GPU model the tests
// are the faster form elsewhere: 32 reads or writes back to back queue in
// the memory pipeline and the warp waits behind them, while the tests
// between them space them out.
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
    if constexpr (Ctr) {
      if ((w + 1) * kWarpBlocks <= n) {
        // The first group is read before the transpose, which takes longer
        // than the read.
        Block x[kReadGroup];
        ctr_group<0>(in, first, x);
        to_slices(s);  // the transpose is its own inverse
        ctr_whole(s, in, out, first, x);
        continue;
      }
    }
    to_slices(s);
#pragma unroll
    for (int j = 0; j < 32; ++j) {
      const unsigned long i = first + kWarpThreads * j;
      if (i < n) {
        Block b = {{s[j], s[32 + j], s[64 + j], s[96 + j]}};
        if constexpr (Ctr) {
          const Block input = in[i];
#pragma unroll
          for (int v = 0; v < 4; ++v) b.w[v] ^= input.w[v];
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
