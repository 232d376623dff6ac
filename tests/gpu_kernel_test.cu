// The block kernel launched directly with test loaders and storers over the
// table of kernel cases, the byte permutation and the counter arithmetic.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "aes_kernel.cuh"
#include "counter.h"
#include "intrinsics.h"
#include "kernel_cases.h"
#include "launch.h"
#include "ornith/gpu/aes.h"
#include "support.h"
#include "tuning.h"

// A loader and a storer for either mode that also record which thread
// stored each block (at namespace scope: kernel instances need types with
// linkage).
struct Load {
  const unsigned *in;
  const unsigned char *counter;  // CTR: the counter block; ECB: nullptr
  __device__ void operator()(unsigned long i, unsigned *s) const {
    if (counter != nullptr) {
      ornith::counter_block(counter, i, s);
    } else {
      for (int k = 0; k < 4; ++k) s[k] = in[4 * i + k];
    }
  }
};
struct Store {
  const unsigned *in;  // CTR: the data the key stream is added to
  unsigned *out;
  unsigned *who;  // who[2i] = thread block + 1, who[2i+1] = thread + 1
  __device__ void operator()(unsigned *s, unsigned long i) const {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = in ? s[k] ^ in[4 * i + k] : s[k];
    who[2 * i] = blockIdx.x + 1;
    who[2 * i + 1] = threadIdx.x + 1;
  }
};

namespace {

using test::Bytes;
using test::DeviceBuffer;
using test::KernelCase;
using test::KernelThread;

template <int Nr>
void launch_case(const KernelCase &c, Load load, Store store, unsigned *rk) {
  ornith::launch(AES_encrypt<Nr, Load, Store>, dim3(c.grid_size()), dim3(c.block_size()),
                 nullptr, load, store, rk, c.blocks);
}

// The table's cases, run by the device at hand (the emulated device on the
// host build) through the kernel template with the test's loader and storer.
class KernelTable : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelTable, EncryptsAndEachThreadStoresItsBlocks) {
  REQUIRE_DEVICE();
  const KernelCase &c = GetParam();
  SCOPED_TRACE(test::seed_trace());
  const test::KernelInput input(c);
  AES aes(input.key.data(), static_cast<unsigned>(input.key.size()));
  DeviceBuffer in(input.data), out(Bytes(input.data.size(), 0xAA)), ctr(input.counter),
      who(Bytes(input.data.size() / 2, 0));
  unsigned char *dst = c.in_place ? in.get() : out.get();
  const auto *in_words = reinterpret_cast<const unsigned *>(in.get());
  const Load load{in_words, c.ctr ? ctr.get() : nullptr};
  const Store store{c.ctr ? in_words : nullptr, reinterpret_cast<unsigned *>(dst),
                    reinterpret_cast<unsigned *>(who.get())};
  switch (aes.rounds) {
    case 10: launch_case<10>(c, load, store, aes.deviceRoundKeys); break;
    case 12: launch_case<12>(c, load, store, aes.deviceRoundKeys); break;
    default: launch_case<14>(c, load, store, aes.deviceRoundKeys); break;
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(c.in_place ? in.download() : out.download(), input.expected(c));

  const Bytes w = who.download();
  std::vector<unsigned> words(w.size() / 4);
  std::memcpy(words.data(), w.data(), w.size());
  std::vector<KernelThread> owners;
  for (unsigned long i = 0; i < c.blocks; ++i)
    owners.emplace_back(words[2 * i] - 1, words[2 * i + 1] - 1);
  test::check_owners(c, owners);
  for (unsigned long i = c.blocks; i < c.buffer_blocks; ++i)
    EXPECT_EQ(words[2 * i], 0u) << "block " << i << " past the count was stored";
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelTable, ::testing::ValuesIn(test::kernel_cases()),
                         test::kernel_case_name);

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

// counter_block(B, i) against schoolbook big-endian addition (test::add_be),
// for indices far beyond one launch's 2^32 blocks and counter blocks at any
// alignment.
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
      const Bytes expected = test::add_be(base, i);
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

}  // namespace
