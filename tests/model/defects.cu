// The GPU model's instructions that the library's kernels depend on and
// that the unmended model gets wrong (scripts/gpgpu-sim/*.patch), each
// checked against a host reference written from the PTX ISA's definition:
//   Prmt    prmt.b32 in the default mode, every selector nibble in every
//           byte position, with sources whose bit 31 is set, and in the
//           f4e, b4e, rc8, ecl, ecr and rc16 modes (0002-prmt.patch)
//   BfiB64  bfi.b64 with fields at and above bit 32 (0001-bfi-b64.patch)
//   NcLoad  ld.global.nc loads, which under -gpgpu_gmem_skip_L1D 1
//           (SM6_TITANX) deadlocked the model (0003-nc-skip-l1d.patch)
// A failed check names the case and prints both values.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// The prmt modes in the order of the kernel's switch; 0 is the default.
enum Mode { kDefault, kF4e, kB4e, kRc8, kEcl, kEcr, kRc16, kModes };
const char *const kModeNames[kModes] = {"", ".f4e", ".b4e", ".rc8", ".ecl", ".ecr", ".rc16"};

// One prmt per thread: a[i], b[i], selector sel[i], mode m[i].
__global__ void prmt_kernel(const unsigned *a, const unsigned *b, const unsigned *sel,
                            const int *mode, unsigned *out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  unsigned d = 0;
  switch (mode[i]) {
    case kDefault: asm("prmt.b32 %0, %1, %2, %3;" : "=r"(d) : "r"(a[i]), "r"(b[i]), "r"(sel[i])); break;
    case kF4e: asm("prmt.b32.f4e %0, %1, %2, %3;" : "=r"(d) : "r"(a[i]), "r"(b[i]), "r"(sel[i])); break;
    case kB4e: asm("prmt.b32.b4e %0, %1, %2, %3;" : "=r"(d) : "r"(a[i]), "r"(b[i]), "r"(sel[i])); break;
    case kRc8: asm("prmt.b32.rc8 %0, %1, %2, %3;" : "=r"(d) : "r"(a[i]), "r"(b[i]), "r"(sel[i])); break;
    case kEcl: asm("prmt.b32.ecl %0, %1, %2, %3;" : "=r"(d) : "r"(a[i]), "r"(b[i]), "r"(sel[i])); break;
    case kEcr: asm("prmt.b32.ecr %0, %1, %2, %3;" : "=r"(d) : "r"(a[i]), "r"(b[i]), "r"(sel[i])); break;
    case kRc16: asm("prmt.b32.rc16 %0, %1, %2, %3;" : "=r"(d) : "r"(a[i]), "r"(b[i]), "r"(sel[i])); break;
  }
  out[i] = d;
}

// prmt as the PTX ISA defines it: bytes 0-3 of {b, a} are a's, 4-7 b's.
// Default mode: selector nibble k picks result byte k, its bit 3 replaces
// the byte by its sign bit replicated. Other modes: the mode's table, by
// the low two selector bits, gives the four byte indices.
unsigned prmt_reference(unsigned a, unsigned b, unsigned sel, int mode) {
  const std::uint64_t bytes = a | (std::uint64_t{b} << 32);
  auto byte = [&](unsigned index) { return unsigned(bytes >> (8 * index)) & 0xff; };
  static const unsigned kTables[kModes][4][4] = {
      {},
      {{0, 1, 2, 3}, {1, 2, 3, 4}, {2, 3, 4, 5}, {3, 4, 5, 6}},    // f4e
      {{0, 7, 6, 5}, {1, 0, 7, 6}, {2, 1, 0, 7}, {3, 2, 1, 0}},    // b4e
      {{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}},    // rc8
      {{0, 1, 2, 3}, {1, 1, 2, 3}, {2, 2, 2, 3}, {3, 3, 3, 3}},    // ecl
      {{0, 0, 0, 0}, {0, 1, 1, 1}, {0, 1, 2, 2}, {0, 1, 2, 3}},    // ecr
      {{0, 1, 0, 1}, {2, 3, 2, 3}, {0, 1, 0, 1}, {2, 3, 2, 3}}};   // rc16
  unsigned d = 0;
  for (unsigned k = 0; k < 4; ++k) {
    unsigned v;
    if (mode == kDefault) {
      const unsigned c = (sel >> (4 * k)) & 0xf;
      v = byte(c & 7);
      if (c & 8) v = (v & 0x80) ? 0xff : 0;
    } else {
      v = byte(kTables[mode][sel & 3][k]);
    }
    d |= v << (8 * k);
  }
  return d;
}

template <class T>
T *device_copy(const std::vector<T> &v) {
  T *p = nullptr;
  if (cudaMalloc(&p, v.size() * sizeof(T)) != cudaSuccess) return nullptr;
  cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
  return p;
}
template <class T>
std::vector<T> host_copy(const T *p, size_t n) {
  std::vector<T> v(n);
  cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost);
  return v;
}

TEST(Defects, Prmt) {
  // Source pairs: both with bit 31 set, then neither, then a's only; every
  // byte of the first pair also has its bit 7 set in one of them.
  const unsigned pairs[][2] = {{0x89abcdef, 0xf1e2d374}, {0x01234567, 0x76543210},
                               {0x80ff7f01, 0x00000000}};
  std::vector<unsigned> a, b, sel;
  std::vector<int> mode;
  for (const auto &p : pairs) {
    // Selector k has nibbles k, k+5, k+10, k+15 (mod 16): every nibble
    // value in every position.
    for (unsigned k = 0; k < 16; ++k) {
      a.push_back(p[0]), b.push_back(p[1]), mode.push_back(kDefault);
      sel.push_back(k | ((k + 5) & 15) << 4 | ((k + 10) & 15) << 8 | ((k + 15) & 15) << 12);
    }
    for (int m = kF4e; m < kModes; ++m)
      for (unsigned c = 0; c < 4; ++c)  // bits above 1 are ignored
        a.push_back(p[0]), b.push_back(p[1]), mode.push_back(m), sel.push_back(c | 0xfff0);
  }
  const int n = static_cast<int>(a.size());
  unsigned *da = device_copy(a), *db = device_copy(b), *ds = device_copy(sel);
  int *dm = device_copy(mode);
  unsigned *dout = device_copy(std::vector<unsigned>(n));
  ASSERT_TRUE(da && db && ds && dm && dout);
  prmt_kernel<<<1, 256>>>(da, db, ds, dm, dout, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<unsigned> got = host_copy(dout, n);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(got[i], prmt_reference(a[i], b[i], sel[i], mode[i]))
        << std::hex << "prmt.b32" << kModeNames[mode[i]] << " a=0x" << a[i] << " b=0x" << b[i]
        << " sel=0x" << sel[i];
  for (void *p : {(void *)da, (void *)db, (void *)ds, (void *)dm, (void *)dout}) cudaFree(p);
}

__global__ void bfi_kernel(const unsigned long *a, const unsigned long *b,
                           const unsigned *pos, const unsigned *len, unsigned long *out,
                           int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  unsigned long d;
  asm("bfi.b64 %0, %1, %2, %3, %4;" : "=l"(d) : "l"(a[i]), "l"(b[i]), "r"(pos[i]), "r"(len[i]));
  out[i] = d;
}

// bfi as the PTX ISA defines it: the low len bits of a replace bits pos..
// of b, those that fit below bit 64 (pos and len are taken mod 256).
unsigned long bfi_reference(unsigned long a, unsigned long b, unsigned pos, unsigned len) {
  pos &= 0xff, len &= 0xff;
  if (pos >= 64 || len == 0) return b;
  const unsigned width = len < 64 - pos ? len : 64 - pos;
  const unsigned long mask = (width == 64 ? ~0ul : (1ul << width) - 1) << pos;
  return (b & ~mask) | ((a << pos) & mask);
}

TEST(Defects, BfiB64) {
  const unsigned long a0 = 0x8badf00ddeadbeef, b0 = 0x0123456789abcdef;
  // The CTR counter's own form (32, 32) first, then fields across and
  // above bit 32, and lengths running past bit 63.
  const unsigned cases[][2] = {{32, 32}, {0, 32}, {0, 64}, {31, 2}, {32, 1}, {40, 8},
                               {63, 1}, {60, 10}, {16, 40}, {0, 1}, {64, 4}, {33, 0}};
  std::vector<unsigned long> a, b;
  std::vector<unsigned> pos, len;
  for (const auto &c : cases) a.push_back(a0), b.push_back(b0), pos.push_back(c[0]), len.push_back(c[1]);
  const int n = static_cast<int>(a.size());
  unsigned long *da = device_copy(a), *db = device_copy(b);
  unsigned *dp = device_copy(pos), *dl = device_copy(len);
  unsigned long *dout = device_copy(std::vector<unsigned long>(n));
  ASSERT_TRUE(da && db && dp && dl && dout);
  bfi_kernel<<<1, 32>>>(da, db, dp, dl, dout, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<unsigned long> got = host_copy(dout, n);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(got[i], bfi_reference(a[i], b[i], pos[i], len[i]))
        << std::hex << "bfi.b64 a=0x" << a[i] << " b=0x" << b[i] << std::dec
        << " pos=" << pos[i] << " len=" << len[i];
  for (void *p : {(void *)da, (void *)db, (void *)dp, (void *)dl, (void *)dout}) cudaFree(p);
}

// Each thread sums |rounds| entries of |table| read with ld.global.nc,
// at indices spread over the table as the AES lookups are.
__global__ void nc_kernel(const unsigned *table, unsigned *out, int rounds) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned sum = 0, index = t;
  for (int r = 0; r < rounds; ++r) {
    unsigned v;
    asm volatile("ld.global.nc.u32 %0, [%1];" : "=r"(v) : "l"(table + (index & 255)));
    sum += v;
    index = index * 1103515245u + 12345u;
  }
  out[t] = sum;
}

TEST(Defects, NcLoad) {
  constexpr int kThreads = 256, kRounds = 16;
  std::vector<unsigned> table(256);
  for (unsigned i = 0; i < 256; ++i) table[i] = i * 0x01010101u ^ 0x5a5a5a5au;
  unsigned *dt = device_copy(table), *dout = device_copy(std::vector<unsigned>(kThreads));
  ASSERT_TRUE(dt && dout);
  nc_kernel<<<2, kThreads / 2>>>(dt, dout, kRounds);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<unsigned> got = host_copy(dout, kThreads);
  for (unsigned t = 0; t < kThreads; ++t) {
    unsigned sum = 0, index = t;
    for (int r = 0; r < kRounds; ++r) sum += table[index & 255], index = index * 1103515245u + 12345u;
    EXPECT_EQ(got[t], sum) << "thread " << t;
  }
  cudaFree(dt), cudaFree(dout);
}

}  // namespace
