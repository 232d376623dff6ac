// The block kernel launched directly with test loaders and storers, the
// device tables, the counter arithmetic and the launch geometry.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <vector>

#include "aes_kernel.cuh"
#include "counter.h"
#include "intrinsics.h"
#include "launch.h"
#include "ornith/gpu/aes.h"
#include "ornith/gpu/tables.h"
#include "support.h"
#include "tuning.h"
#include "vectors.h"

// ECB loader and storer that also record which thread handled each block
// (at namespace scope: kernel instances need types with linkage).
struct Load {
  const unsigned *in;
  __device__ void operator()(unsigned long i, unsigned *s) const {
    for (int k = 0; k < 4; ++k) s[k] = in[4 * i + k];
  }
};
struct Store {
  unsigned *out;
  unsigned *who;  // who[2i] = thread block + 1, who[2i+1] = thread + 1
  __device__ void operator()(unsigned *s, unsigned long i) const {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = s[k];
    who[2 * i] = blockIdx.x + 1;
    who[2 * i + 1] = threadIdx.x + 1;
  }
};

namespace {

using test::Bytes;
using test::DeviceBuffer;
using test::hex;

struct Launched {
  Bytes out;
  std::vector<unsigned> who;
};

Launched run(const AES &aes, const Bytes &in, unsigned long n, unsigned grid,
        unsigned threads) {
  DeviceBuffer src(in), dst(Bytes(in.size(), 0xAA)),
      who(Bytes(in.size() / 2, 0));
  Load load{reinterpret_cast<const unsigned *>(src.get())};
  Store store{reinterpret_cast<unsigned *>(dst.get()),
              reinterpret_cast<unsigned *>(who.get())};
  ornith::launch(AES_encrypt<10, Load, Store>, dim3(grid), dim3(threads),
                 nullptr, load, store, aes.deviceRoundKeys, n);
  cudaDeviceSynchronize();
  Launched r{dst.download(), std::vector<unsigned>(in.size() / 8)};
  Bytes w = who.download();
  std::memcpy(r.who.data(), w.data(), w.size());
  return r;
}

TEST(Kernel, FewerThreadsThanBlocks) {
  REQUIRE_DEVICE();
  const Bytes key = hex(vectors::kKey128);
  AES aes(key.data(), 16);
  std::mt19937_64 rng(test::seed());
  const Bytes data = test::random_bytes(rng, 5 * 16);
  const Launched r = run(aes, data, 5, 1, 2);
  EXPECT_EQ(r.out, test::evp("AES-128-ECB", key, {}, data));
  // Thread 0 takes blocks 0, 2, 4 and thread 1 blocks 1, 3.
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(r.who[2 * i], 1u) << i;
    EXPECT_EQ(r.who[2 * i + 1], i % 2 + 1) << i;
  }
}

TEST(Kernel, ThreadsPastTheLastBlockDoNothing) {
  REQUIRE_DEVICE();
  const Bytes key = hex(vectors::kKey128);
  AES aes(key.data(), 16);
  std::mt19937_64 rng(test::seed());
  // 513 blocks in a buffer of 600: the rest must stay untouched.
  Bytes data = test::random_bytes(rng, 600 * 16);
  const Launched r = run(aes, data, 513, ornith::grid_blocks(513), 512);
  data.resize(513 * 16);
  EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 513 * 16),
            test::evp("AES-128-ECB", key, {}, data));
  EXPECT_EQ(Bytes(r.out.begin() + 513 * 16, r.out.end()), Bytes(87 * 16, 0xAA));
  EXPECT_EQ(r.who[2 * 512], 2u) << "block 512 belongs to the second thread block";
  EXPECT_EQ(r.who[2 * 512 + 1], 1u) << "and to its first thread";
}

TEST(Kernel, DeviceTablesEqualHostTables) {
  REQUIRE_DEVICE();
  struct {
    const char *name;
    const unsigned *device_table;
    const unsigned *host_table;
  } tables[] = {{"cTe0", cTe0, Te0}, {"cTe1", cTe1, Te1}, {"cTe2", cTe2, Te2},
                {"cTe3", cTe3, Te3}, {"cTe4", cTe4, Te4}, {"cTd0", cTd0, Td0},
                {"cTd1", cTd1, Td1}, {"cTd2", cTd2, Td2}, {"cTd3", cTd3, Td3},
                {"cTd4", cTd4, Td4}};
  for (auto &t : tables) {
    unsigned copy[256];
    ASSERT_EQ(cudaMemcpyFromSymbol(copy, static_cast<const void *>(t.device_table),
                                   sizeof copy, 0, cudaMemcpyDeviceToHost),
              cudaSuccess)
        << t.name;
    EXPECT_EQ(std::memcmp(copy, t.host_table, sizeof copy), 0) << t.name;
  }
}

// The host form of byte_perm (the emulated device's): byte k of the result
// is the byte of y:x that nibble k of the selector names.
TEST(Intrinsics, BytePermSelectsBytes) {
  struct Case {
    unsigned x, y, selector, want;
  } cases[] = {
      {0x11223344, 0x55667788, 0x3210, 0x11223344},
      {0x11223344, 0x55667788, 0x4567, 0x88776655},
      {0x11223344, 0x55667788, 0x7531, 0x55771133},
      {0x11223344, 0, 0x4440, 0x44},
      {0x11223344, 0, 0x4441, 0x33},
      {0x11223344, 0, 0x4442, 0x22},
      {0x11223344, 0, 0x4443, 0x11},
      {0x11223344, 0, 0x0123, 0x44332211},
      {0xab, 0xcd, 0x7740, 0xcdab},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ornith::byte_perm(c.x, c.y, c.selector), c.want)
        << std::hex << c.x << " " << c.y << " " << c.selector;
}

// counter_block(B, i) against 128-bit big-endian addition, for indices far
// beyond one launch's 2^32 blocks and counter blocks at any alignment.
TEST(Counter, BlockIndexIsAddedIn64Bits) {
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  const unsigned long indices[] = {0, 1, 0xffffffff, 1ul << 32, (1ul << 32) + 5,
                                   1ul << 40, ~0ul - 1, ~0ul};
  for (int trial = 0; trial < 50; ++trial) {
    Bytes base = test::random_bytes(rng, 16);
    if (trial == 0) base.assign(16, 0xff);
    if (trial == 1) base.assign(16, 0);
    for (unsigned long i : indices) {
      // Reference: 128-bit addition as two 64-bit halves.
      unsigned __int128 b = 0;
      for (int k = 0; k < 16; ++k) b = (b << 8) | base[k];
      unsigned __int128 sum = b + i;
      Bytes expected(16);
      for (int k = 15; k >= 0; --k, sum >>= 8) expected[k] = static_cast<unsigned char>(sum);
      for (unsigned offset : {0u, 1u, 2u, 3u}) {
        Bytes buffer(offset, 0x5C);
        buffer.insert(buffer.end(), base.begin(), base.end());
        unsigned s[4];
        ornith::counter_block(buffer.data() + offset, i, s);
        Bytes got(16);
        std::memcpy(got.data(), s, 16);  // state words are little-endian
        EXPECT_EQ(got, expected) << "index " << i << ", offset " << offset;
      }
    }
  }
}

TEST(Launch, GridForLargeCounts) {
  EXPECT_EQ(ornith::grid_blocks(1), 1u);
  EXPECT_EQ(ornith::grid_blocks(512), 1u);
  EXPECT_EQ(ornith::grid_blocks(513), 2u);
  const unsigned long limit = (1ul << 32) - 512;
  EXPECT_EQ(ornith::grid_blocks(limit), limit / 512);
  // Beyond the limit the grid stays at the largest with < 2^32 threads, and
  // the grid-stride loop gives each thread several blocks.
  for (unsigned long n : {limit + 1, 1ul << 32, 1ul << 36, ~0ul}) {
    const unsigned long g = ornith::grid_blocks(n);
    EXPECT_EQ(g, ornith::kMaxGridBlocks) << n;
    EXPECT_LT(g * ornith::kThreadsPerBlock, 1ul << 32) << n;
  }
}

}  // namespace
