// The bitsliced kernel (bitsliced/) against OpenSSL's EVP: one table of
// cases (each key size, ECB and CTR, one block, partial batches of a thread
// and of a warp, several batches, counters whose low 32, 64 and 128 bits
// carry inside a batch, random counters) run through each way the kernel is
// called: its own entry points out of place and in place, and DeviceCipher.
// The same source runs on the emulated device (tests/CMakeLists.txt) and on
// the GPU model (this directory).
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "bitsliced.h"
#include "bitsliced_cases.h"
#include "device_cipher.h"
#include "ornith/gpu/aes.h"
#include "support.h"

namespace {

using ornith::Mode;
using test::Bytes;
using test::DeviceBuffer;
using test::bitsliced::Case;
using test::bitsliced::kCases;

// A way of running the kernel: encrypt |blocks| blocks of |data| (device
// memory) with |aes|'s key into the returned device buffer's bytes.
using Shape = std::function<Bytes(const AES &aes, const Bytes &key, Mode mode, const Bytes &counter,
                                  const Bytes &data, size_t blocks)>;

void run_cases(const Shape &shape) {
  std::mt19937_64 rng(test::seed());
  for (const Case &c : kCases) {
    SCOPED_TRACE(test::bitsliced::name(c) + ", " + test::seed_trace());
    const test::bitsliced::Inputs in = test::bitsliced::inputs_for(c, rng);
    const AES aes(in.key.data(), static_cast<unsigned>(c.key_bytes));
    ASSERT_NE(aes.deviceRoundKeys, nullptr);
    const Bytes got = shape(aes, in.key, c.mode, in.counter, in.data, c.blocks);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(got, test::bitsliced::expected(c, in));
  }
}

class Bitsliced : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_DEVICE(); }
};

void entry_point(const AES &aes, Mode mode, const unsigned char *counter, const unsigned char *in,
                 unsigned char *out, size_t blocks) {
  if (mode == Mode::kCtr)
    ornith::bitsliced::encrypt_ctr(aes.rounds, aes.deviceRoundKeys, counter, in, out, blocks, nullptr);
  else
    ornith::bitsliced::encrypt_ecb(aes.rounds, aes.deviceRoundKeys, in, out, blocks, nullptr);
}

TEST_F(Bitsliced, EntryPointsOutOfPlace) {
  run_cases([](const AES &aes, const Bytes &, Mode mode, const Bytes &counter, const Bytes &data, size_t blocks) {
    DeviceBuffer in(data), out(data.size()), ctr(counter);
    entry_point(aes, mode, ctr.get(), in.get(), out.get(), blocks);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(in.download(), data) << "the input changed";
    return out.download();
  });
}

TEST_F(Bitsliced, EntryPointsInPlace) {
  run_cases([](const AES &aes, const Bytes &, Mode mode, const Bytes &counter, const Bytes &data, size_t blocks) {
    DeviceBuffer buf(data), ctr(counter);
    entry_point(aes, mode, ctr.get(), buf.get(), buf.get(), blocks);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return buf.download();
  });
}

TEST_F(Bitsliced, DeviceCipher) {
  run_cases([](const AES &, const Bytes &key, Mode mode, const Bytes &counter, const Bytes &data, size_t blocks) {
    const auto cipher = ornith::DeviceCipher::make(ornith::Kernel::kBitsliced, key.data(), key.size());
    EXPECT_NE(cipher, nullptr);
    if (!cipher) return Bytes();
    EXPECT_EQ(cipher->kernel(), ornith::Kernel::kBitsliced);
    DeviceBuffer buf(data), ctr(counter);
    cipher->encrypt(mode, ctr.get(), buf.get(), buf.get(), blocks, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return buf.download();
  });
}

// Past the last block nothing is written: not by a partial batch, and not
// at all for zero blocks; a schedule of another round count is refused.
TEST_F(Bitsliced, WritesOnlyItsBlocksAndRefusesOtherRounds) {
  const Bytes key(16, 7), counter(16, 0xfe), fill(16 * 40, 0x5a);
  const AES aes(key.data(), 16);
  for (Mode mode : {Mode::kEcb, Mode::kCtr})
    for (size_t blocks : {size_t{0}, size_t{5}}) {
      SCOPED_TRACE(std::to_string(blocks) + " blocks");
      DeviceBuffer buf(fill), ctr(counter);
      entry_point(aes, mode, ctr.get(), buf.get(), buf.get(), blocks);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      const Bytes got = buf.download();
      EXPECT_EQ(Bytes(got.begin() + 16 * blocks, got.end()), Bytes(fill.begin() + 16 * blocks, fill.end()));
      if (blocks) {
        EXPECT_NE(Bytes(got.begin(), got.begin() + 16), Bytes(fill.begin(), fill.begin() + 16));
      }
    }
  DeviceBuffer buf(fill);
  EXPECT_THROW(ornith::bitsliced::encrypt_ecb(11, aes.deviceRoundKeys, buf.get(), buf.get(), 1, nullptr),
               std::invalid_argument);
}

}  // namespace
