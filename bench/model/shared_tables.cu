// model_shared_tables: a benchmark-only AES kernel for comparison on the GPU
// model, never part of the library. It is the table-based design the
// literature reports as fastest on GPUs (C. Tezcan, "Optimization of
// Advanced Encryption Standard on Graphics Processing Units", IEEE Access 9,
// 2021): the T-table in shared memory, replicated once per bank, so that
// lane l of every warp reads only copy l (bank l) and no lookup waits for a
// bank conflict; T1..T3 are byte rotations of T0 and the last round takes
// the S-box byte out of T0, so one 32 KiB table serves every round.
//
// What it shares with the library, so that the comparison cannot drift from
// it: the table (cTe0 of gpu/device_tables.cuh, from gpu/aes_math.h), the key
// schedule (the key object's ExpandKey, in the kernel's form: round keys 0
// and Nr byte-swapped, so blocks move as native little-endian words with no
// byte swap, as in the library's kernel), the counter's state form
// (gpu/byte_order.h) and the threads per thread block (gpu/tuning.h).
//
//   model_shared_tables ecb|ctr BITS BLOCKS [VARIANT [THREADS [PER_THREAD]]]
// encrypts BLOCKS pseudo-random blocks with a pseudo-random BITS-bit key
// (ECB, or CTR from a counter whose low half carries inside the range) in
// one launch of VARIANT (default: the best, kBest below; "list" prints them
// all) with THREADS threads per thread block (default kThreadsPerBlock) and
// PER_THREAD blocks per thread (default 1: a grid-stride loop covers them,
// the total block count unchanged); checks the result against OpenSSL's EVP
// and prints "result: exact" or "result: FAILED" with the first differing
// byte (exit status 1). An unknown variant or a bad shape exits with 2. The
// GPU model's statistics give the kernel's cycles.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "aes_math.h"
#include "byte_order.h"
#include "device_tables.cuh"
#include "ornith/gpu/aes.h"
#include "run.h"
#include "tuning.h"

namespace {

constexpr unsigned kCopies = 32;       // one per shared-memory bank
constexpr unsigned kEntryBytes = 128;  // one entry's 32 copies: a table row
constexpr unsigned kMaxKeyWords = 60;

// How a lookup turns state byte k into the shared-memory address of the
// lane's copy of T0[byte]:
enum Index {
  kArray,     // t[(s >> 8k) & 0xff][lane], indexing left to the compiler
  kShift,     // lane base + ((s >> 8k) & 0xff) * 128, in 32 bits
  kBitField,  // lane base + bfe(s, 8k, 8) * 128
  kBytePerm,  // lane base + prmt(s, 0, 0x444k) * 128
  kInsert,    // bfi(s >> 8k, lane base, 7, 8): the byte inserted into bits
              // 7..14 of the lane base (table at a 32 KiB-aligned offset)
};
// Where the round keys are read from in every block:
enum KeyPlace {
  kParam,      // the kernel parameter (constant bank)
  kConstant,   // a __constant__ array
  kShared,     // shared memory, copied in with the table
  kRegisters,  // registers, loaded once per thread before the block loop
  kRegistersQuad,  // registers, loaded from the __constant__ array by
                   // 16-byte loads (a quarter of the load instructions)
};
// How the thread block fills its table:
enum Fill {
  kFillQuads,  // thread k stores quads k, k + threads, ...: one load per quad
  kFillEntry,  // one load per thread: its entry's copies by 16-byte stores,
               // rotated so that every bank takes the same share of a warp
};

struct Variant {
  const char *name;
  Index index;
  KeyPlace keys;
  bool vector;  // blocks and the table fill by 16-byte accesses
  Fill fill;
  bool global;  // blocks loaded and stored at L2 (ld/st.global.cg), past L1D
  bool first;   // the round keys and the first block's input loaded before
                // the table fill, their latency under the fill's
  bool early;   // loads early: the table fill's four loads before their
                // stores, a column's lookups before the previous column's XORs,
                // the block's input before its rounds (CTR) or one block
                // ahead (ECB)
  const char *what;
};
// Every variant tried; model_throughput.py runs them all (--variants).
constexpr Variant kVariants[] = {
    {"array", kArray, kParam, true, kFillQuads, false, false, false, "2-D table index (compiler's arithmetic), keys from the parameter"},
    {"shift", kShift, kParam, true, kFillQuads, false, false, false, "shift and mask, 32-bit lane base, keys from the parameter"},
    {"bfe", kBitField, kParam, true, kFillQuads, false, false, false, "bit-field extract, 32-bit lane base, keys from the parameter"},
    {"prmt", kBytePerm, kParam, true, kFillQuads, false, false, false, "byte permute, 32-bit lane base, keys from the parameter"},
    {"insert", kInsert, kParam, true, kFillQuads, false, false, false, "byte inserted into the lane base (bfi), keys from the parameter"},
    {"insert-const", kInsert, kConstant, true, kFillQuads, false, false, false, "bfi index, keys in __constant__ memory"},
    {"insert-shared", kInsert, kShared, true, kFillQuads, false, false, false, "bfi index, keys in shared memory"},
    {"insert-reg", kInsert, kRegisters, true, kFillQuads, false, false, false, "bfi index, keys in registers"},
    {"insert-reg-scalar", kInsert, kRegisters, false, kFillQuads, false, false, false, "bfi index, keys in registers, 4-byte loads and stores"},
    {"insert-reg-early", kInsert, kRegisters, true, kFillQuads, false, false, true, "bfi index, keys in registers, loads early"},
    {"bfe-reg-early", kBitField, kRegisters, true, kFillQuads, false, false, true, "bit-field extract, keys in registers, loads early"},
    {"insert-quad-early", kInsert, kRegistersQuad, true, kFillQuads, false, false, true, "bfi index, keys in registers by 16-byte constant loads, loads early"},
    {"insert-reg-entry", kInsert, kRegisters, true, kFillEntry, false, false, true, "bfi index, keys in registers, one table load per thread, loads early"},
    {"insert-quad-entry", kInsert, kRegistersQuad, true, kFillEntry, false, false, true, "bfi index, keys in registers by 16-byte constant loads, one table load per thread, loads early"},
    {"insert-quad-entry-cg", kInsert, kRegistersQuad, true, kFillEntry, true, false, true, "bfi index, keys in registers by 16-byte constant loads, one table load per thread, blocks at L2, loads early"},
    {"insert-quad-first", kInsert, kRegistersQuad, true, kFillEntry, false, true, true, "bfi index, keys in registers by 16-byte constant loads before the fill, one table load per thread, loads early"},
};
constexpr const char *kBest = "insert-quad-first";

struct Keys {
  unsigned w[kMaxKeyWords];
};
__constant__ Keys cKeys;
__constant__ __align__(16) Keys cQuadKeys;  // the same keys, for 16-byte loads

// The shared table: copy l of entry x at t[x][l], which is in bank l.
struct Table {
  unsigned t[256][kCopies];
};
static_assert(sizeof(Table) == 256 * kEntryBytes && sizeof(Table) == 32 * 1024,
              "two thread blocks per 64 KiB");

__device__ __forceinline__ unsigned ror(unsigned x, unsigned n) {
  return __funnelshift_r(x, x, n);
}
__device__ __forceinline__ unsigned load_shared(unsigned address) {
  unsigned v;
  asm volatile("ld.shared.u32 %0, [%1];" : "=r"(v) : "r"(address));
  return v;
}
__device__ __forceinline__ unsigned bit_field(unsigned x, unsigned pos) {
  unsigned v;
  asm("bfe.u32 %0, %1, %2, 8;" : "=r"(v) : "r"(x), "r"(pos));
  return v;
}
__device__ __forceinline__ unsigned insert_byte(unsigned x, unsigned base) {
  unsigned v;
  asm("bfi.b32 %0, %1, %2, 7, 8;" : "=r"(v) : "r"(x), "r"(base));
  return v;
}
// A value the compiler must keep in a register (no reload from its source):
// an empty asm that may have changed it emits no instruction.
__device__ __forceinline__ unsigned pinned(unsigned x) {
  asm volatile("" : "+r"(x));
  return x;
}

// T0[byte k of s] from the lane's copy.
template <Index I, int k>
__device__ __forceinline__ unsigned lookup(const Table &sh, unsigned lane, unsigned base,
                                           unsigned s) {
  if constexpr (I == kArray) {
    return sh.t[(s >> 8 * k) & 0xff][lane];
  } else if constexpr (I == kShift) {
    return load_shared(base + ((s >> 8 * k) & 0xff) * kEntryBytes);
  } else if constexpr (I == kBitField) {
    return load_shared(base + bit_field(s, 8 * k) * kEntryBytes);
  } else if constexpr (I == kBytePerm) {
    return load_shared(base + __byte_perm(s, 0, 0x4440 + k) * kEntryBytes);
  } else {
    return load_shared(insert_byte(k == 0 ? s : s >> 8 * k, base));
  }
}

// The round keys where the variant keeps them; word j by key(j).
template <KeyPlace P, int Words>
struct RoundKeys {
  const Keys *param;
  unsigned w[P == kRegisters || P == kRegistersQuad ? Words : 1];
  const unsigned *shared;
  __device__ __forceinline__ unsigned operator()(int j) const {
    if constexpr (P == kParam) return param->w[j];
    else if constexpr (P == kConstant) return cKeys.w[j];
    else if constexpr (P == kShared) return shared[j];
    else return w[j];
  }
};
// Loads the round keys into registers where the variant keeps them there.
template <KeyPlace P, int Words>
__device__ __forceinline__ void load_keys(RoundKeys<P, Words> &key, const Keys &keys) {
  if constexpr (P == kRegisters) {
#pragma unroll
    for (int j = 0; j < Words; ++j) key.w[j] = pinned(keys.w[j]);
  } else if constexpr (P == kRegistersQuad) {
    static_assert(Words % 4 == 0, "round keys come in 16-byte quads");
    const uint4 *quads = reinterpret_cast<const uint4 *>(cQuadKeys.w);
#pragma unroll
    for (int j = 0; j < Words / 4; ++j) {
      const uint4 q = quads[j];
      key.w[4 * j] = q.x, key.w[4 * j + 1] = q.y, key.w[4 * j + 2] = q.z, key.w[4 * j + 3] = q.w;
    }
  }
}

// One table round: column j from columns j..j+3, row k from byte r(k) of
// column j+k through T0 rotated right by 8k (ShiftRows and the four tables).
// Round 1 reads little-endian words (row k in byte k), the middle rounds
// big-endian ones (row k in byte 3-k); both give big-endian words.
template <Index I, bool LittleEndianIn, bool Early, class K>
__device__ __forceinline__ void table_round(const Table &sh, unsigned lane, unsigned base,
                                            unsigned (&s)[4], const K &key, int first) {
  constexpr int r0 = LittleEndianIn ? 0 : 3, r1 = LittleEndianIn ? 1 : 2;
  constexpr int r2 = LittleEndianIn ? 2 : 1, r3 = LittleEndianIn ? 3 : 0;
  unsigned t[4];
  if constexpr (Early) {
    // Column j's four lookups, then column j-1's XORs: every XOR chain has
    // four lookups of the next column between it and its loads.
    unsigned v[4][4];
#pragma unroll
    for (int j = 0; j <= 4; ++j) {
      if (j < 4) {
        v[j][0] = lookup<I, r0>(sh, lane, base, s[j]);
        v[j][1] = lookup<I, r1>(sh, lane, base, s[(j + 1) & 3]);
        v[j][2] = lookup<I, r2>(sh, lane, base, s[(j + 2) & 3]);
        v[j][3] = lookup<I, r3>(sh, lane, base, s[(j + 3) & 3]);
      }
      if (j > 0)
        t[j - 1] = v[j - 1][0] ^ ror(v[j - 1][1], 8) ^ ror(v[j - 1][2], 16) ^
                   ror(v[j - 1][3], 24) ^ key(first + j - 1);
    }
  } else {
#pragma unroll
    for (int j = 0; j < 4; ++j)
      t[j] = lookup<I, r0>(sh, lane, base, s[j]) ^
             ror(lookup<I, r1>(sh, lane, base, s[(j + 1) & 3]), 8) ^
             ror(lookup<I, r2>(sh, lane, base, s[(j + 2) & 3]), 16) ^
             ror(lookup<I, r3>(sh, lane, base, s[(j + 3) & 3]), 24) ^ key(first + j);
  }
#pragma unroll
  for (int j = 0; j < 4; ++j) s[j] = t[j];
}

// The last round, big-endian in, little-endian out: row k of column j is
// S[byte 3-k of column j+k], and S[x] is byte 1 (and byte 2) of T0[x]. The
// array variant masks and shifts; the others gather the four S-box bytes
// with three byte permutes. s_box_bytes leaves column j's output in v[0].
template <Index I>
__device__ __forceinline__ void s_box_bytes(unsigned (&v)[4], unsigned key) {
  if constexpr (I == kArray)
    v[0] = (v[0] >> 8 & 0x000000ff) ^ (v[1] & 0x0000ff00) ^ (v[2] & 0x00ff0000) ^
           (v[3] << 8 & 0xff000000) ^ key;
  else
    v[0] = __byte_perm(__byte_perm(v[0], v[1], 0x5151), __byte_perm(v[2], v[3], 0x6262), 0x7610) ^
           key;
}
template <Index I, bool Early, class K>
__device__ __forceinline__ void last_round(const Table &sh, unsigned lane, unsigned base,
                                           unsigned (&s)[4], const K &key, int first) {
  unsigned v[4][4];
#pragma unroll
  for (int j = 0; j < 4; ++j) {
    v[j][0] = lookup<I, 3>(sh, lane, base, s[j]);
    v[j][1] = lookup<I, 2>(sh, lane, base, s[(j + 1) & 3]);
    v[j][2] = lookup<I, 1>(sh, lane, base, s[(j + 2) & 3]);
    v[j][3] = lookup<I, 0>(sh, lane, base, s[(j + 3) & 3]);
    if constexpr (!Early) s_box_bytes<I>(v[j], key(first + j));
  }
  if constexpr (Early)
#pragma unroll
    for (int j = 0; j < 4; ++j) s_box_bytes<I>(v[j], key(first + j));
#pragma unroll
  for (int j = 0; j < 4; ++j) s[j] = v[j][0];
}

template <int Nr, Index I, bool Early, class K>
__device__ __forceinline__ void encrypt_block(const Table &sh, unsigned lane, unsigned base,
                                              unsigned (&s)[4], const K &key) {
#pragma unroll
  for (int j = 0; j < 4; ++j) s[j] ^= key(j);
  table_round<I, true, Early>(sh, lane, base, s, key, 4);
#pragma unroll
  for (int r = 2; r < Nr; ++r) table_round<I, false, Early>(sh, lane, base, s, key, 4 * r);
  last_round<I, Early>(sh, lane, base, s, key, 4 * Nr);
}

// Block i's 16 input bytes: one 16-byte load, or four 4-byte loads.
template <bool Vector, bool Global = false>
__device__ __forceinline__ uint4 load_block(const uint4 *in, unsigned long i) {
  if constexpr (Vector && Global) return __ldcg(in + i);
  if constexpr (Vector) return in[i];
  const unsigned *w = reinterpret_cast<const unsigned *>(in + i);
  return make_uint4(w[0], w[1], w[2], w[3]);
}

// fill_entry: the table filled by Threads threads with one load each:
// Threads / 256 threads share an entry, each storing its share of the
// entry's 8 quads from a quad that turns with the entry, so that a warp's
// stores spread evenly over the banks.
template <unsigned Threads>
__device__ __forceinline__ void fill_entry(uint4 *quads) {
  static_assert(Threads % 256 == 0 && 1024 % Threads == 0, "256, 512 or 1024 threads");
  constexpr unsigned kSharing = Threads / 256, kMine = kCopies / 4 / kSharing;
  const unsigned entry = threadIdx.x / kSharing, first = threadIdx.x % kSharing * kMine;
  const unsigned v = cTe0[entry];
#pragma unroll
  for (unsigned m = 0; m < kMine; ++m)
    quads[entry * (kCopies / 4) + first + (m + entry) % kMine] = make_uint4(v, v, v, v);
}

// Fills the 32 copies of T0 from the library's cTe0 (16 bytes per store in
// the vector variants) and, for kShared, the round keys; then encrypts
// blocks i = thread, thread + grid threads, ... below n: ECB, or CTR from
// the big-endian counter (high, low) + i. Blocks are native little-endian
// words in and out, as in the library's kernel.
template <int Nr, bool Ctr, Index I, KeyPlace P, bool Vector, Fill F, bool G, bool B,
          bool Early>
__global__ void shared_tables_kernel(const uint4 *in, uint4 *out, unsigned n, const Keys keys,
                                     unsigned long high, unsigned long low) {
  __shared__ Table sh;  // the kernel's first shared variable: offset 0
  __shared__ unsigned shared_keys[P == kShared ? 4 * Nr + 4 : 1];
  constexpr unsigned kQuads = 256 * kCopies / 4;  // 16-byte stores
  uint4 *const quads = reinterpret_cast<uint4 *>(&sh);
  RoundKeys<P, 4 * Nr + 4> key{&keys, {}, shared_keys};
  // A block's input one block ahead: ECB's early loads, and CTR's where the
  // first one goes before the fill.
  constexpr bool kAhead = Early && (!Ctr || B);
  uint4 v{}, ahead{};
  if constexpr (B) {
    const unsigned long first = blockIdx.x * blockDim.x + threadIdx.x;
    load_keys(key, keys);
    if (first < n) ahead = load_block<Vector, G>(in, first);
  }
  if constexpr (F == kFillEntry) {
    if (blockDim.x == 1024) fill_entry<1024>(quads);
    else if (blockDim.x == 512) fill_entry<512>(quads);
    else fill_entry<256>(quads);
  } else if constexpr (Vector && Early) {  // four loads, then their stores
    for (unsigned k = threadIdx.x; k < kQuads; k += 4 * blockDim.x) {
      unsigned v[4];
#pragma unroll
      for (unsigned m = 0; m < 4; ++m)
        v[m] = k + m * blockDim.x < kQuads ? cTe0[(k + m * blockDim.x) / (kCopies / 4)] : 0;
#pragma unroll
      for (unsigned m = 0; m < 4; ++m)
        if (k + m * blockDim.x < kQuads) quads[k + m * blockDim.x] = make_uint4(v[m], v[m], v[m], v[m]);
    }
  } else if constexpr (Vector) {
    for (unsigned k = threadIdx.x; k < kQuads; k += blockDim.x) {
      const unsigned v = cTe0[k / (kCopies / 4)];
      quads[k] = make_uint4(v, v, v, v);
    }
  } else {
    for (unsigned k = threadIdx.x; k < 256 * kCopies; k += blockDim.x)
      sh.t[k / kCopies][k % kCopies] = cTe0[k / kCopies];
  }
  if constexpr (P == kShared)
    if (threadIdx.x < 4 * Nr + 4) shared_keys[threadIdx.x] = keys.w[threadIdx.x];
  __syncthreads();

  const unsigned lane = threadIdx.x % kCopies;
  const unsigned base = static_cast<unsigned>(__cvta_generic_to_shared(&sh.t[0][lane]));
  if constexpr (!B) load_keys(key, keys);
  const unsigned long step = gridDim.x * blockDim.x;
  unsigned long i = blockIdx.x * blockDim.x + threadIdx.x;
  if (kAhead && !B && i < n) ahead = load_block<Vector, G>(in, i);
  for (; i < n; i += step) {
    if constexpr (kAhead) {  // this block's input came one block ahead
      v = ahead;
      if (i + step < n) ahead = load_block<Vector, G>(in, i + step);
    } else if constexpr (Early || !Ctr) {
      v = load_block<Vector, G>(in, i);
    }
    unsigned s[4];
    if constexpr (Ctr) {
      const unsigned long sum = low + i, top = high + (sum < low);
      s[0] = ornith::state_word(static_cast<unsigned>(top >> 32));
      s[1] = ornith::state_word(static_cast<unsigned>(top));
      s[2] = ornith::state_word(static_cast<unsigned>(sum >> 32));
      s[3] = ornith::state_word(static_cast<unsigned>(sum));
    } else {
      s[0] = v.x, s[1] = v.y, s[2] = v.z, s[3] = v.w;
    }
    encrypt_block<Nr, I, Early>(sh, lane, base, s, key);
    if constexpr (Ctr) {
      if constexpr (!Early) v = load_block<Vector, G>(in, i);
      s[0] ^= v.x, s[1] ^= v.y, s[2] ^= v.z, s[3] ^= v.w;
    }
    if constexpr (Vector && G) {
      __stcg(out + i, make_uint4(s[0], s[1], s[2], s[3]));
    } else if constexpr (Vector) {
      out[i] = make_uint4(s[0], s[1], s[2], s[3]);
    } else {
      unsigned *word_out = reinterpret_cast<unsigned *>(out + i);
      word_out[0] = s[0], word_out[1] = s[1], word_out[2] = s[2], word_out[3] = s[3];
    }
  }
}

using Kernel = void (*)(const uint4 *, uint4 *, unsigned, const Keys, unsigned long,
                        unsigned long);

template <Index I, KeyPlace P, bool Vector, Fill F, bool G, bool B, bool Early>
Kernel pick(int rounds, bool ctr) {
  switch (rounds) {
    case 10: return ctr ? shared_tables_kernel<10, true, I, P, Vector, F, G, B, Early> : shared_tables_kernel<10, false, I, P, Vector, F, G, B, Early>;
    case 12: return ctr ? shared_tables_kernel<12, true, I, P, Vector, F, G, B, Early> : shared_tables_kernel<12, false, I, P, Vector, F, G, B, Early>;
    default: return ctr ? shared_tables_kernel<14, true, I, P, Vector, F, G, B, Early> : shared_tables_kernel<14, false, I, P, Vector, F, G, B, Early>;
  }
}

// The kernel of kVariants[N] for the key's round count and the mode.
template <std::size_t N>
Kernel pick_variant(int rounds, bool ctr) {
  constexpr Variant v = kVariants[N];
  return pick<v.index, v.keys, v.vector, v.fill, v.global, v.first, v.early>(rounds, ctr);
}

// The kernel of variant `n` (an index into kVariants), one instance per row
// of the table.
template <std::size_t... N>
Kernel kernel_of(std::size_t n, int rounds, bool ctr, std::index_sequence<N...>) {
  Kernel kernel = nullptr;
  ((n == N ? (kernel = pick_variant<N>(rounds, ctr)) : nullptr), ...);
  return kernel;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
    for (const Variant &v : kVariants) std::printf("%s\t%s\n", v.name, v.what);
    return 0;
  }
  const model::Run run = model::parse_run(argc, argv, "model_shared_tables", 3,
                                          " [VARIANT [THREADS [PER_THREAD]]]");
  const char *name = run.extra.size() > 0 ? run.extra[0].c_str() : kBest;
  const unsigned threads = run.extra.size() > 1
                               ? static_cast<unsigned>(std::strtoul(run.extra[1].c_str(), nullptr, 10))
                               : ornith::kThreadsPerBlock;
  const unsigned per_thread =
      run.extra.size() > 2 ? static_cast<unsigned>(std::strtoul(run.extra[2].c_str(), nullptr, 10)) : 1;
  const Variant *variant = nullptr;
  for (const Variant &v : kVariants)
    if (std::strcmp(v.name, name) == 0) variant = &v;
  // The one-load fill shares an entry among 2^k threads (256, 512 or 1024).
  const bool entry_shape = threads == 256 || threads == 512 || threads == 1024;
  if (!variant || threads == 0 || threads % kCopies != 0 || threads > 1024 || per_thread == 0 ||
      (variant->fill == kFillEntry && !entry_shape) ||
      run.n >= (1ul << 32)) {
    std::fprintf(stderr, "model_shared_tables: unknown variant %s or bad shape (threads %u, "
                 "blocks per thread %u, below 2^32 blocks)\n", name, threads, per_thread);
    return 2;
  }

  // The library's key object gives the schedule in its kernel's form.
  AES aes(run.key.data(), run.bits);
  Keys schedule{};
  std::memcpy(schedule.w, aes.roundKeys, sizeof schedule.w);
  const std::vector<unsigned char> &data = run.data;
  uint4 *din = nullptr, *dout = nullptr;
  if (!model::ok(cudaMalloc(&din, data.size()), "cudaMalloc") ||
      !model::ok(cudaMalloc(&dout, data.size()), "cudaMalloc") ||
      !model::ok(cudaMemcpyToSymbol(cKeys, &schedule, sizeof schedule), "cudaMemcpyToSymbol") ||
      !model::ok(cudaMemcpyToSymbol(cQuadKeys, &schedule, sizeof schedule), "cudaMemcpyToSymbol"))
    return 1;
  cudaMemcpy(din, data.data(), data.size(), cudaMemcpyHostToDevice);
  const unsigned long per_block = static_cast<unsigned long>(threads) * per_thread;
  const unsigned grid = static_cast<unsigned>((run.n + per_block - 1) / per_block);
  const Kernel kernel =
      kernel_of(static_cast<std::size_t>(variant - kVariants), static_cast<int>(aes.rounds),
                run.ctr, std::make_index_sequence<std::size(kVariants)>());
  std::printf("variant %s: %u thread blocks of %u threads, %u blocks per thread\n", name, grid,
              threads, per_thread);
  kernel<<<grid, threads>>>(din, dout, static_cast<unsigned>(run.n), schedule, run.high, run.low);
  if (!model::ok(cudaGetLastError(), "launch") || !model::ok(cudaDeviceSynchronize(), "kernel"))
    return 1;
  std::vector<unsigned char> got(data.size());
  if (!model::ok(cudaMemcpy(got.data(), dout, got.size(), cudaMemcpyDeviceToHost), "cudaMemcpy"))
    return 1;
  return model::check_run(run, got);
}
