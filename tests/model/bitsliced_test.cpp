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
#include "device_cipher.h"
#include "ornith/gpu/aes.h"
#include "support.h"

namespace {

using ornith::Mode;
using test::Bytes;
using test::DeviceBuffer;

// How a case's counter block starts: random, or with its low 32, 64 or all
// 128 bits a few blocks short of carrying.
enum class Start { kRandom, kCarry32, kCarry64, kCarry128 };

struct Case {
  size_t key_bytes;
  Mode mode;
  size_t blocks;
  Start start;
};

std::string name(const Case &c) {
  static const char *const starts[] = {"random", "carry32", "carry64", "carry128"};
  return std::to_string(8 * c.key_bytes) + (c.mode == Mode::kCtr ? "-ctr " : "-ecb ") +
         std::to_string(c.blocks) + " blocks, counter " + starts[static_cast<int>(c.start)];
}

// 32 blocks a thread, 1024 a warp, 2048 a thread block (bitsliced/tuning.h).
const Case kCases[] = {
    {16, Mode::kEcb, 1, Start::kRandom},      {24, Mode::kEcb, 33, Start::kRandom},
    {32, Mode::kEcb, 1000, Start::kRandom},   {16, Mode::kEcb, 2100, Start::kRandom},
    {16, Mode::kCtr, 1, Start::kRandom},      {24, Mode::kCtr, 31, Start::kCarry32},
    {32, Mode::kCtr, 1025, Start::kRandom},   {16, Mode::kCtr, 1000, Start::kCarry32},
    {24, Mode::kCtr, 700, Start::kCarry64},   {32, Mode::kCtr, 300, Start::kCarry128},
    {16, Mode::kCtr, 2100, Start::kCarry128}, {24, Mode::kEcb, 2049, Start::kRandom},
    {32, Mode::kCtr, 64, Start::kCarry64},
};

Bytes counter_for(Start start, std::mt19937_64 &rng) {
  Bytes c = test::random_bytes(rng, 16);
  const size_t ones = start == Start::kCarry32 ? 4 : start == Start::kCarry64 ? 8 : start == Start::kCarry128 ? 16 : 0;
  for (size_t i = 16 - ones; i < 16; ++i) c[i] = 0xff;
  if (ones) c[15] = static_cast<unsigned char>(0x100 - 1 - rng() % 40);  // carries 1 to 40 blocks in
  return c;
}

// A way of running the kernel: encrypt |blocks| blocks of |data| (device
// memory) with |aes|'s key into the returned device buffer's bytes.
using Shape = std::function<Bytes(const AES &aes, const Bytes &key, Mode mode, const Bytes &counter,
                                  const Bytes &data, size_t blocks)>;

void run_cases(const Shape &shape) {
  std::mt19937_64 rng(test::seed());
  for (const Case &c : kCases) {
    SCOPED_TRACE(name(c) + ", " + test::seed_trace());
    const Bytes key = test::random_bytes(rng, c.key_bytes);
    const Bytes counter = counter_for(c.start, rng);
    const Bytes data = test::random_bytes(rng, 16 * c.blocks);
    const bool ctr = c.mode == Mode::kCtr;
    const AES aes(key.data(), static_cast<unsigned>(c.key_bytes));
    ASSERT_NE(aes.deviceRoundKeys, nullptr);
    const Bytes got = shape(aes, key, c.mode, counter, data, c.blocks);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(got, test::evp(test::evp_name(c.key_bytes, ctr), key, ctr ? counter : Bytes(), data));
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
