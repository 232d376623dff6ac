// GPU ECB and CTR operations against the published vectors and OpenSSL.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <vector>

#include "ornith/cpu/ctr.h"
#include "ornith/gpu/aes.h"
#include "support.h"
#include "vectors.h"

namespace {

using test::Bytes;
using test::DeviceBuffer;
using test::hex;

constexpr size_t kBlock = 16;

unsigned key_size(const Bytes &key) { return static_cast<unsigned>(key.size()); }

// The API shapes every vector goes through.
enum class Shape { kOneCall, kChunked, kInPlace };
// One call covers the whole input with a separate output, chunked splits the same work over
// several calls, and in place writes the output over the input. All three must give the same
// bytes.
const Shape kShapes[] = {Shape::kOneCall, Shape::kChunked, Shape::kInPlace};
const char *name(Shape s) {
  return s == Shape::kOneCall ? "one call" : s == Shape::kChunked ? "chunked" : "in place";
}

// The counter block |blocks| after |counter|.
Bytes advance(Bytes counter, unsigned long blocks) {
  // The counter is a big-endian number that wraps at 128 bits: sixteen ff bytes advanced by 1
  // become sixteen zero bytes. It was passed by value, so the caller's block keeps its value.
  ctr128_inc_by(counter.data(), counter.size(), blocks);
  return counter;
}

Bytes run_ecb(const AES &aes, const Bytes &in, Shape shape) {
  // Inputs must be whole blocks; the division would leave a partial last block unprocessed.
  const unsigned long n = in.size() / kBlock;
  DeviceBuffer src(in), dst(in.size());
  unsigned char *out = shape == Shape::kInPlace ? src.get() : dst.get();
  if (shape == Shape::kChunked) {
    // Alternate single-block and multi-block calls.
    for (unsigned long i = 0, step = 1; i < n; i += step, step = step == 1 ? 3 : 1) {
      // Cuts the last step to what is left: with six blocks the steps are 1, 3, 1 and then 1
      // instead of 3.
      const unsigned long k = std::min(step, n - i);
      if (k == 1)
        aes.encrypt(src.get() + i * kBlock, out + i * kBlock, nullptr);
      else
        aes.encrypt_ecb(src.get() + i * kBlock, out + i * kBlock, k, nullptr);
    }
  } else {
    aes.encrypt_ecb(src.get(), out, n, nullptr);
  }
  cudaDeviceSynchronize();
  return shape == Shape::kInPlace ? src.download() : dst.download();
}

Bytes run_ctr(const AES &aes, const Bytes &counter, const Bytes &in, Shape shape) {
  const unsigned long n = in.size() / kBlock;
  DeviceBuffer src(in), dst(in.size()), ctr(counter);
  unsigned char *out = shape == Shape::kInPlace ? src.get() : dst.get();
  if (shape == Shape::kChunked) {
    // Each call continues the key stream with the counter advanced on the
    // host by the blocks already done.
    std::vector<std::unique_ptr<DeviceBuffer>> counters;
    // Steps grow as 1, 3, 7, 15, so calls start at blocks 0, 1, 4 and 11. Five blocks are split
    // into 1, 3 and a shortened 1.
    for (unsigned long i = 0, step = 1; i < n; i += step, step = step * 2 + 1) {
      const unsigned long k = std::min(step, n - i);
      // Each call has its own counter buffer, kept in the vector because a queued kernel may still
      // read it after encrypt_ctr has returned.
      counters.push_back(std::make_unique<DeviceBuffer>(advance(counter, i)));
      aes.encrypt_ctr(counters.back()->get(), src.get() + i * kBlock,
                      out + i * kBlock, k, nullptr);
    }
    // Has to happen inside this branch: the counter buffers are destroyed at its end.
    cudaDeviceSynchronize();
  } else {
    aes.encrypt_ctr(ctr.get(), src.get(), out, n, nullptr);
    cudaDeviceSynchronize();
  }
  EXPECT_EQ(ctr.download(), counter) << "the counter block is never modified";
  return shape == Shape::kInPlace ? src.download() : dst.download();
}

// FIPS-197 B and C.1 to C.3, then SP 800-38A F.1.1, F.1.3 and F.1.5.
TEST(GpuOps, EcbVectors) {
  REQUIRE_DEVICE();
  std::vector<vectors::Block> cases(std::begin(vectors::kFips197),
                                    std::end(vectors::kFips197));
  // The ECB vectors share one plaintext, so it is filled in here to give them the same form as the
  // FIPS-197 cases.
  for (const auto &v : vectors::kEcb)
    cases.push_back({v.name, v.key, vectors::kSp800Plaintext, v.ciphertext});
  for (const auto &v : cases) {
    const Bytes key = hex(v.key);
    AES aes(key.data(), key_size(key));
    for (Shape shape : kShapes) {
      SCOPED_TRACE(std::string(v.name) + ", " + name(shape));
      EXPECT_EQ(run_ecb(aes, hex(v.plaintext), shape), hex(v.ciphertext));
    }
  }
}

TEST(GpuOps, Sp800CtrBothDirections) {
  REQUIRE_DEVICE();
  const Bytes counter = hex(vectors::kSp800Counter);
  const Bytes plain = hex(vectors::kSp800Plaintext);
  for (const auto &v : vectors::kCtr) {
    const Bytes key = hex(v.key);
    AES aes(key.data(), key_size(key));
    for (Shape shape : kShapes) {
      SCOPED_TRACE(std::string(v.name) + ", " + name(shape));
      EXPECT_EQ(run_ctr(aes, counter, plain, shape), hex(v.ciphertext));
      // CTR only XORs the key stream into the data, so the same call with the same counter turns
      // the ciphertext back into the plaintext.
      EXPECT_EQ(run_ctr(aes, counter, hex(v.ciphertext), shape), plain);
    }
  }
}

TEST(GpuOps, RandomAgainstOpenSSL) {
  REQUIRE_DEVICE();
  // Adds the seed to failure messages, so that a failing run can be repeated with the same keys
  // and data.
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  // The sizes lie on both sides of 512 blocks and just past 4096; the last is 3 MiB, or 196608
  // blocks.
  const unsigned long counts[] = {1, 2, 511, 512, 513, 4097, (3ul << 20) / kBlock};
  for (size_t key_bytes : {16, 24, 32}) {
    for (unsigned long n : counts) {
      SCOPED_TRACE("key " + std::to_string(key_bytes) + " bytes, " +
                   std::to_string(n) + " blocks");
      const Bytes key = test::random_bytes(rng, key_bytes);
      const Bytes counter = test::random_bytes(rng, kBlock);
      const Bytes data = test::random_bytes(rng, n * kBlock);
      AES aes(key.data(), key_size(key));
      // ECB has no counter, hence the empty block passed to the OpenSSL reference here, while the
      // CTR check below passes the real one.
      EXPECT_EQ(run_ecb(aes, data, Shape::kOneCall),
                test::evp(test::evp_name(key_bytes, false), key, {}, data));
      EXPECT_EQ(run_ctr(aes, counter, data, Shape::kOneCall),
                test::evp(test::evp_name(key_bytes, true), key, counter, data));
    }
  }
}

TEST(GpuOps, CounterCarriesThroughAllBytes) {
  REQUIRE_DEVICE();
  const Bytes key = hex(vectors::kKey128);
  AES aes(key.data(), 16);
  // Twenty blocks are enough for the longest case below, which takes 17.
  const Bytes zeros(20 * kBlock, 0);
  // In the second case the last byte f0 reaches ff at block 15, and block 16 carries, giving 0f 00
  // at the end. In the third, block 1 carries through twelve ff bytes into byte 3.
  struct {
    const char *counter;
    unsigned long blocks;
  } cases[] = {{"ffffffffffffffffffffffffffffffff", 2},   // wraps to zero
               {"000102030405060708090a0b0c0d0ef0", 17},  // carries into byte 14
               {"00000000ffffffffffffffffffffffff", 3}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.counter);
    const Bytes counter = hex(c.counter);
    const Bytes data(zeros.begin(), zeros.begin() + c.blocks * kBlock);
    const Bytes stream = run_ctr(aes, counter, data, Shape::kOneCall);
    EXPECT_EQ(stream, test::evp("AES-128-CTR", key, counter, data));
    // With zero input the output is the key stream: block i is E(counter + i).
    const Bytes last = advance(counter, c.blocks - 1);
    // Encrypting the advanced counter by plain ECB checks the last block without relying on any
    // CTR code of OpenSSL. In the 17-block case that counter ends in 0f 00.
    EXPECT_EQ(Bytes(stream.end() - kBlock, stream.end()),
              test::evp("AES-128-ECB", key, {}, last));
  }
  EXPECT_EQ(advance(hex("ffffffffffffffffffffffffffffffff"), 1), Bytes(16, 0));
}

TEST(GpuOps, ZeroBlocksWritesNothing) {
  REQUIRE_DEVICE();
  const Bytes key(16, 7);
  AES aes(key.data(), 16);
  // The output is prefilled with 0xAA and the calls point 16 bytes into it, so a stray write just
  // before or after that position would show.
  DeviceBuffer in(Bytes(64, 0x11)), out(Bytes(64, 0xAA)), ctr(Bytes(16, 0));
  aes.encrypt_ecb(in.get(), out.get() + 16, 0, nullptr);
  aes.encrypt_ctr(ctr.get(), in.get(), out.get() + 16, 0, nullptr);
  cudaDeviceSynchronize();
  EXPECT_EQ(out.download(), Bytes(64, 0xAA));
  // The runtime refuses the empty grid.
  EXPECT_LIBRARY_LAST_ERROR(cudaErrorInvalidConfiguration);
}

TEST(GpuOps, UnknownRoundCountLaunchesNothing) {
  REQUIRE_DEVICE();
  const Bytes key(16, 7);
  AES aes(key.data(), 16);
  // Matches none of the round counts 10, 12 and 14 that the key sizes give, while the key schedule
  // itself stays intact.
  aes.rounds = 11;
  DeviceBuffer in(Bytes(32, 0x11)), out(Bytes(32, 0xAA)), ctr(Bytes(16, 0));
  aes.encrypt_ecb(in.get(), out.get(), 2, nullptr);
  aes.encrypt_ctr(ctr.get(), in.get(), out.get(), 2, nullptr);
  cudaDeviceSynchronize();
  EXPECT_EQ(out.download(), Bytes(32, 0xAA));
  // Unlike the zero-block case, no launch is even attempted, so the runtime has no error to
  // record.
  EXPECT_LIBRARY_LAST_ERROR(cudaSuccess);
}

TEST(GpuOps, RoundKeyWordsPastTheScheduleAreNotRead) {
  REQUIRE_DEVICE();
  std::mt19937_64 rng(test::seed());
  const Bytes data = test::random_bytes(rng, 64 * kBlock);
  // A 32-byte key is left out because its schedule fills all 60 words and has no unused tail.
  for (size_t key_bytes : {16, 24}) {
    const Bytes key = test::random_bytes(rng, key_bytes);
    AES aes(key.data(), key_size(key));
    const Bytes expected = run_ecb(aes, data, Shape::kOneCall);
    // This is 44 words for 10 rounds and 52 for 12, which leaves 16 or 8 words to overwrite.
    const unsigned used = 4 * (aes.rounds + 1);
    const Bytes junk = test::random_bytes(rng, (60 - used) * 4);
    // Only the device copy is changed, since that is what the kernels read. The pointer counts in
    // words, while the copy size is in bytes.
    cudaMemcpy(aes.deviceRoundKeys + used, junk.data(), junk.size(),
               cudaMemcpyHostToDevice);
    EXPECT_EQ(run_ecb(aes, data, Shape::kOneCall), expected) << key_bytes;
  }
}

TEST(GpuOps, TwoKeysOnTwoStreams) {
  REQUIRE_DEVICE();
  SCOPED_TRACE(test::seed_trace());
  // The offset gives this test other keys and data than the tests that use the seed as it is.
  std::mt19937_64 rng(test::seed() + 1);
  const unsigned long n = 20000;
  const Bytes k1 = test::random_bytes(rng, 16), k2 = test::random_bytes(rng, 32);
  const Bytes counter = test::random_bytes(rng, 16);
  const Bytes data = test::random_bytes(rng, n * kBlock);
  AES a(k1.data(), 16), b(k2.data(), 32);
  cudaStream_t s1, s2;
  ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&s2), cudaSuccess);
  // Both streams only read the shared input and write to separate outputs, so they may overlap in
  // any order.
  DeviceBuffer in(data), ctr(counter), out1(data.size()), out2(data.size());
  a.encrypt_ctr(ctr.get(), in.get(), out1.get(), n, s1);
  b.encrypt_ecb(in.get(), out2.get(), n, s2);
  // Needed before the output is read and also before the re-key below, which rewrites the same
  // device key buffer that a kernel still running on this stream would be reading.
  cudaStreamSynchronize(s1);
  cudaStreamSynchronize(s2);
  EXPECT_EQ(out1.download(), test::evp("AES-128-CTR", k1, counter, data));
  EXPECT_EQ(out2.download(), test::evp("AES-256-ECB", k2, {}, data));

  // Re-keying after the stream is synchronised takes effect.
  a.makeKey(k2.data(), 32);
  // The object now holds a 32-byte key, so the same counter and input must give the AES-256
  // result, with 14 rounds in place of 10.
  a.encrypt_ctr(ctr.get(), in.get(), out1.get(), n, s1);
  cudaStreamSynchronize(s1);
  EXPECT_EQ(out1.download(), test::evp("AES-256-CTR", k2, counter, data));
  EXPECT_EQ(cudaStreamDestroy(s1), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s2), cudaSuccess);
}

}  // namespace
