// The GPU key object: key-size rule, the schedule in both word forms,
// re-keying, the device copy and the wipe at destruction.
#include <gtest/gtest.h>
#include <openssl/aes.h>

#include <algorithm>
#include <iterator>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "ornith/gpu/aes.h"
#include "support.h"
#include "vectors.h"

namespace {

using test::Bytes;
using test::hex;

// The FIPS-197 schedule from OpenSSL, as big-endian words (OpenSSL's own
// word order depends on its build, so it is normalised on the first word).
std::vector<unsigned> openssl_schedule(const Bytes &key) {
  AES_KEY k;
  AES_set_encrypt_key(key.data(), static_cast<int>(key.size() * 8), &k);
  const unsigned w0 = (unsigned{key[0]} << 24) | (unsigned{key[1]} << 16) |
                      (unsigned{key[2]} << 8) | key[3];
  std::vector<unsigned> out(k.rd_key, k.rd_key + 4 * (k.rounds + 1));
  if (out[0] != w0)
    for (auto &w : out) w = __builtin_bswap32(w);
  return out;
}

TEST(GpuKey, ExpandKeyBigEndianMatchesFips197) {
  AES aes(hex(vectors::kKey128).data(), 16);
  aes.ExpandKeyBigEndian(hex(vectors::kKey128).data(), 128);
  EXPECT_EQ(aes.rounds, 10u);
  EXPECT_TRUE(std::equal(std::begin(vectors::kFips197A1), std::end(vectors::kFips197A1), aes.roundKeys));

  struct {
    const char *key;
    unsigned bits, rounds, last_word;
  } cases[] = {{vectors::kKey128, 128, 10, 0xb6630ca6},
               {vectors::kKey192, 192, 12, 0x01002202},  // A.2, w[51]
               {vectors::kKey256, 256, 14, 0x706c631e}}; // A.3, w[59]
  for (auto &c : cases) {
    SCOPED_TRACE(c.bits);
    const Bytes key = hex(c.key);
    aes.ExpandKeyBigEndian(key.data(), c.bits);
    ASSERT_EQ(aes.rounds, c.rounds);
    const unsigned words = 4 * (c.rounds + 1);
    EXPECT_EQ(aes.roundKeys[words - 1], c.last_word);
    const auto ref = openssl_schedule(key);
    ASSERT_EQ(ref.size(), words);
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), aes.roundKeys));
  }
}

TEST(GpuKey, ExpandKeySwapsOnlyFirstAndLastRoundKey) {
  for (const char *k : {vectors::kKey128, vectors::kKey192, vectors::kKey256}) {
    const Bytes key = hex(k);
    SCOPED_TRACE(key.size());
    AES aes(key.data(), static_cast<unsigned>(key.size()));
    aes.ExpandKeyBigEndian(key.data(), static_cast<unsigned>(key.size() * 8));
    unsigned be[60];
    std::memcpy(be, aes.roundKeys, sizeof be);
    aes.ExpandKey(key.data(), static_cast<unsigned>(key.size() * 8));
    const unsigned last = 4 * aes.rounds;
    for (unsigned w = 0; w < last + 4; ++w) {
      const bool swapped = w < 4 || w >= last;
      EXPECT_EQ(aes.roundKeys[w], swapped ? __builtin_bswap32(be[w]) : be[w]) << w;
    }
    // In memory, round key 0 is the key itself.
    EXPECT_EQ(std::memcmp(aes.roundKeys, key.data(), 16), 0);
  }
}

// A length other than 128, 192 and 256 bits expands nothing: both steps
// convert the first 32 key bytes into words 0 to 7, leave every other word
// and |rounds| as they were, and ExpandKey swaps nothing.
TEST(GpuKey, ExpansionOfAnUnknownLengthOnlyLoadsTheKeyWords) {
  const Bytes key = hex(vectors::kKey256);
  AES aes(key.data(), 32);
  using Expand = void (AES::*)(const unsigned char *, unsigned int);
  const struct {
    const char *name;
    Expand expand;
  } steps[] = {{"ExpandKey", &AES::ExpandKey}, {"ExpandKeyBigEndian", &AES::ExpandKeyBigEndian}};
  for (const auto &step : steps)
    for (unsigned bits : {0u, 16u, 24u, 32u, 64u, 127u, 129u, 160u, 191u, 193u, 255u, 257u,
                          512u, 0xffffffffu}) {
      SCOPED_TRACE(std::string(step.name) + " " + std::to_string(bits));
      for (unsigned w = 0; w < 60; ++w) aes.roundKeys[w] = 0xdead0000u + w;
      aes.rounds = 99;
      (aes.*step.expand)(key.data(), bits);
      EXPECT_EQ(aes.rounds, 99u);
      for (unsigned w = 0; w < 60; ++w) {
        const unsigned want = w < 8 ? unsigned{key[4 * w]} << 24 | unsigned{key[4 * w + 1]} << 16 |
                                          unsigned{key[4 * w + 2]} << 8 | key[4 * w + 3]
                                    : 0xdead0000u + w;
        EXPECT_EQ(aes.roundKeys[w], want) << "word " << w;
      }
    }
}

TEST(GpuKey, KeySizeRule) {
  const Bytes key(32, 0x5a);
  struct {
    unsigned size, rounds;
  } valid[] = {{16, 10}, {128, 10}, {24, 12}, {192, 12}, {32, 14}, {256, 14}};
  for (auto &c : valid) {
    AES aes(key.data(), c.size);
    EXPECT_EQ(aes.rounds, c.rounds) << c.size;
  }
  AES bits(key.data(), 128), bytes(key.data(), 16);
  EXPECT_EQ(std::memcmp(bits.roundKeys, bytes.roundKeys, 44 * 4), 0);

  const struct {
    unsigned size;
    const char *message;
  } invalid[] = {{0, "Invalid AES key size: 0"},       {8, "Invalid AES key size: 8"},
                 {15, "Invalid AES key size: 15"},     {17, "Invalid AES key size: 17"},
                 {20, "Invalid AES key size: 20"},     {64, "Invalid AES key size: 64"},
                 {127, "Invalid AES key size: 127"},   {129, "Invalid AES key size: 129"},
                 {191, "Invalid AES key size: 191"},   {193, "Invalid AES key size: 193"},
                 {255, "Invalid AES key size: 255"},   {257, "Invalid AES key size: 257"},
                 {512, "Invalid AES key size: 512"},
                 {static_cast<unsigned>(-1), "Invalid AES key size: 4294967295"}};
  for (auto &c : invalid) {
    try {
      AES aes(key.data(), c.size);
      ADD_FAILURE() << "size " << c.size << " accepted";
    } catch (const std::invalid_argument &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(GpuKey, DeviceCopyAndRekey) {
  REQUIRE_DEVICE();
  const Bytes k256 = hex(vectors::kKey256), k128 = hex(vectors::kKey128);
  AES aes(k256.data(), 32);
  unsigned *buffer = aes.deviceRoundKeys;
  ASSERT_NE(buffer, nullptr);
  auto device_words = [&] {
    std::vector<unsigned> w(60);
    cudaMemcpy(w.data(), aes.deviceRoundKeys, 240, cudaMemcpyDeviceToHost);
    return w;
  };
  EXPECT_TRUE(std::equal(aes.roundKeys, aes.roundKeys + 60, device_words().begin()));

  // A 128-bit key reuses the buffer; words past 43 keep the old key's.
  unsigned old[60];
  std::memcpy(old, aes.roundKeys, sizeof old);
  aes.makeKey(k128.data(), 128);
  EXPECT_EQ(aes.deviceRoundKeys, buffer);
  EXPECT_EQ(aes.rounds, 10u);
  EXPECT_TRUE(std::equal(old + 44, old + 60, aes.roundKeys + 44));
  EXPECT_TRUE(std::equal(aes.roundKeys, aes.roundKeys + 60, device_words().begin()));

  // A rejected re-key changes nothing.
  unsigned before[60];
  std::memcpy(before, aes.roundKeys, sizeof before);
  EXPECT_THROW(aes.makeKey(k256.data(), 31), std::invalid_argument);
  EXPECT_EQ(aes.rounds, 10u);
  EXPECT_EQ(aes.deviceRoundKeys, buffer);
  EXPECT_EQ(std::memcmp(before, aes.roundKeys, sizeof before), 0);
  EXPECT_TRUE(std::equal(before, before + 60, device_words().begin()));
}

// The destructor wipes the host schedule: the object lives in storage the
// test owns, which is read after the destructor has run. Needs no device (the
// schedule is made on the host whether or not the allocation succeeds).
TEST(GpuKey, DestructorWipesHostRoundKeys) {
  alignas(AES) unsigned char storage[sizeof(AES)];
  const unsigned char *schedule = storage + offsetof(AES, roundKeys);
  for (const char *k : {vectors::kKey128, vectors::kKey192, vectors::kKey256}) {
    const Bytes key = hex(k);
    SCOPED_TRACE(key.size());
    AES *aes = new (storage) AES(key.data(), static_cast<unsigned>(key.size()));
    ASSERT_EQ(std::memcmp(schedule, key.data(), 16), 0) << "round key 0 is the key";
    aes->~AES();
    asm volatile("" : : "r"(storage) : "memory");  // the storage is read afresh
    EXPECT_TRUE(std::all_of(schedule, schedule + sizeof(AES::roundKeys),
                            [](unsigned char b) { return b == 0; }));
  }
}

}  // namespace
