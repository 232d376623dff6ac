// model_shared_tables: a benchmark-only AES kernel for comparison on the GPU
// model, never part of the library. It is the table-based design the
// literature reports as fastest on GPUs (C. Tezcan, "Optimization of
// Advanced Encryption Standard on Graphics Processing Units", IEEE Access 9,
// 2021): the T-table in shared memory, replicated once per bank, so that
// lane l of every warp reads only copy l (bank l) and no lookup waits for a
// bank conflict; T1..T3 are byte rotations of T0 and the last round takes
// the S-box byte out of T0, so one 32 KiB table serves every round (two
// thread blocks fit in 64 KiB). The round keys are a kernel parameter, in
// constant memory: every lane reads the same word. One thread per 16-byte block, 512 threads per thread block,
// as the library's launches.
//
//   model_shared_tables ecb|ctr BITS BLOCKS
// encrypts BLOCKS pseudo-random blocks with a pseudo-random BITS-bit key
// (ECB, or CTR from a counter whose low half carries inside the range) in
// one launch, checks the result against OpenSSL's EVP and prints "result:
// exact" or "result: FAILED" with the first differing byte (exit status 1).
// The GPU model's statistics give the kernel's cycles.
#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "run.h"

namespace {

constexpr unsigned kThreadsPerBlock = 512;
constexpr unsigned kCopies = 32;  // one per shared-memory bank

// The S-box from its definition (FIPS-197 5.1.1): the multiplicative
// inverse in GF(2^8), then the affine map.
constexpr unsigned gmul(unsigned a, unsigned b) {
  unsigned p = 0;
  for (int i = 0; i < 8; ++i, b >>= 1) {
    if (b & 1) p ^= a;
    a = (a << 1) ^ ((a & 0x80) ? 0x11b : 0);
  }
  return p & 0xff;
}
constexpr unsigned sbox(unsigned x) {
  unsigned inv = 0;
  for (unsigned y = 1; y < 256 && x; ++y)
    if (gmul(x, y) == 1) inv = y;
  unsigned s = inv;
  for (int r = 1; r < 5; ++r) s ^= ((inv << r) | (inv >> (8 - r))) & 0xff;
  return s ^ 0x63;
}
static_assert(sbox(0x00) == 0x63 && sbox(0x01) == 0x7c && sbox(0x53) == 0xed &&
                  sbox(0xff) == 0x16,
              "FIPS-197 Figure 7");

// T0[x] = (2 S[x], S[x], S[x], 3 S[x]) from the most significant byte.
struct Table {
  unsigned t0[256];
};
constexpr Table make_t0() {
  Table t{};
  for (unsigned x = 0; x < 256; ++x) {
    const unsigned s = sbox(x);
    t.t0[x] = gmul(s, 2) << 24 | s << 16 | s << 8 | gmul(s, 3);
  }
  return t;
}

// The FIPS-197 5.2 key expansion: w[0..4Nr+3] as big-endian words, the form
// the kernel takes. Returns Nr.
int expand_key(const unsigned char *key, unsigned bits, unsigned *w) {
  static constexpr Table kT = make_t0();
  auto sub_word = [](unsigned t) {
    return (kT.t0[t >> 24] >> 8 & 0xff) << 24 | (kT.t0[t >> 16 & 0xff] >> 8 & 0xff) << 16 |
           (kT.t0[t >> 8 & 0xff] >> 8 & 0xff) << 8 | (kT.t0[t & 0xff] >> 8 & 0xff);
  };
  const unsigned nk = bits / 32, nr = nk + 6;
  for (unsigned i = 0; i < nk; ++i)
    w[i] = unsigned{key[4 * i]} << 24 | key[4 * i + 1] << 16 | key[4 * i + 2] << 8 | key[4 * i + 3];
  unsigned rcon = 1;
  for (unsigned i = nk; i < 4 * (nr + 1); ++i) {
    unsigned t = w[i - 1];
    if (i % nk == 0) {
      t = sub_word(t << 8 | t >> 24) ^ rcon << 24;
      rcon = gmul(rcon, 2);
    } else if (nk > 6 && i % nk == 4) {
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  return static_cast<int>(nr);
}

__device__ __forceinline__ unsigned ror(unsigned x, unsigned n) {
  return __funnelshift_r(x, x, n);
}
__device__ __forceinline__ unsigned bswap(unsigned x) { return __byte_perm(x, 0, 0x0123); }

// The shared table: copy l of entry x at t[x][l], which is in bank l.
struct Shared {
  unsigned t[256][kCopies];
};
static_assert(sizeof(Shared) == 32 * 1024, "two thread blocks per 64 KiB");
struct Keys {
  unsigned w[60];
};

__device__ __forceinline__ void encrypt_block(const Shared &sh, const Keys &keys, unsigned lane,
                                              int rounds, unsigned (&s)[4]) {
  const unsigned *rk = keys.w;
  auto T = [&](unsigned x) { return sh.t[x][lane]; };
  for (int j = 0; j < 4; ++j) s[j] ^= rk[j];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    unsigned t[4];
    for (int j = 0; j < 4; ++j)
      t[j] = T(s[j] >> 24) ^ ror(T((s[(j + 1) & 3] >> 16) & 0xff), 8) ^
             ror(T((s[(j + 2) & 3] >> 8) & 0xff), 16) ^ ror(T(s[(j + 3) & 3] & 0xff), 24) ^ rk[j];
    for (int j = 0; j < 4; ++j) s[j] = t[j];
  }
  rk += 4;
  unsigned t[4];
  for (int j = 0; j < 4; ++j)  // S[x] is byte 1 of T0[x]
    t[j] = (T(s[j] >> 24) << 16 & 0xff000000) ^ (T((s[(j + 1) & 3] >> 16) & 0xff) << 8 & 0x00ff0000) ^
           (T((s[(j + 2) & 3] >> 8) & 0xff) & 0x0000ff00) ^
           (T(s[(j + 3) & 3] & 0xff) >> 8 & 0x000000ff) ^ rk[j];
  for (int j = 0; j < 4; ++j) s[j] = t[j];
}

// Fills the shared table from global memory, then encrypts
// block i: ECB when counter is null, else CTR from the big-endian counter
// (high, low) + i.
template <int Rounds>
__global__ void shared_tables_kernel(const unsigned *t0, const Keys keys, const uint4 *in,
                                     uint4 *out, unsigned long n, unsigned long high,
                                     unsigned long low, bool ctr) {
  __shared__ Shared sh;
  const unsigned lane = threadIdx.x % kCopies;
  for (unsigned k = threadIdx.x; k < 256 * kCopies; k += blockDim.x)
    sh.t[k / kCopies][k % kCopies] = t0[k / kCopies];
  __syncthreads();
  const unsigned long i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  unsigned s[4];
  if (ctr) {
    const unsigned long sum = low + i, top = high + (sum < low);
    s[0] = top >> 32, s[1] = static_cast<unsigned>(top), s[2] = sum >> 32;
    s[3] = static_cast<unsigned>(sum);
  } else {
    const uint4 v = in[i];
    s[0] = bswap(v.x), s[1] = bswap(v.y), s[2] = bswap(v.z), s[3] = bswap(v.w);
  }
  encrypt_block(sh, keys, lane, Rounds, s);
  uint4 o = make_uint4(bswap(s[0]), bswap(s[1]), bswap(s[2]), bswap(s[3]));
  if (ctr) {
    const uint4 v = in[i];
    o.x ^= v.x, o.y ^= v.y, o.z ^= v.z, o.w ^= v.w;
  }
  out[i] = o;
}

}  // namespace

int main(int argc, char **argv) {
  const model::Run run = model::parse_run(argc, argv, "model_shared_tables");
  const bool ctr = run.ctr;
  const unsigned bits = run.bits;
  const unsigned long n = run.n, high = run.high, low = run.low;
  const std::vector<unsigned char> &key = run.key, &data = run.data;

  Keys schedule;
  expand_key(key.data(), bits, schedule.w);
  static constexpr Table kT0 = make_t0();
  unsigned *dt = nullptr;
  uint4 *din = nullptr, *dout = nullptr;
  if (!model::ok(cudaMalloc(&dt, sizeof kT0.t0), "cudaMalloc") ||
      !model::ok(cudaMalloc(&din, data.size()), "cudaMalloc") ||
      !model::ok(cudaMalloc(&dout, data.size()), "cudaMalloc"))
    return 1;
  cudaMemcpy(dt, kT0.t0, sizeof kT0.t0, cudaMemcpyHostToDevice);
  cudaMemcpy(din, data.data(), data.size(), cudaMemcpyHostToDevice);
  const unsigned grid = static_cast<unsigned>((n + kThreadsPerBlock - 1) / kThreadsPerBlock);
  switch (bits) {
    case 128: shared_tables_kernel<10><<<grid, kThreadsPerBlock>>>(dt, schedule, din, dout, n, high, low, ctr); break;
    case 192: shared_tables_kernel<12><<<grid, kThreadsPerBlock>>>(dt, schedule, din, dout, n, high, low, ctr); break;
    default: shared_tables_kernel<14><<<grid, kThreadsPerBlock>>>(dt, schedule, din, dout, n, high, low, ctr); break;
  }
  if (!model::ok(cudaGetLastError(), "launch") || !model::ok(cudaDeviceSynchronize(), "kernel")) return 1;
  std::vector<unsigned char> got(data.size());
  if (!model::ok(cudaMemcpy(got.data(), dout, got.size(), cudaMemcpyDeviceToHost), "cudaMemcpy")) return 1;

  return model::check_run(run, got);
}
