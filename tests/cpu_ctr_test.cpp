// CPU AES-CTR streams: published vectors through every call shape, offsets,
// random splits against OpenSSL, and ctr128_inc_by.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ornith/cpu/ctr.h"
#include "support.h"
#include "vectors.h"

namespace {

using test::Bytes;
using test::hex;

// Both classes behind one interface, so every case runs through each.
struct Stream {
  // open returns a unique_ptr to this base, so deleting through it needs a virtual destructor.
  virtual ~Stream() = default;
  virtual int update(unsigned char *in, unsigned long n, unsigned char *out) = 0;
};
// The update method is a template argument because the two classes name theirs differently; one
// adapter then serves both.
template <class C, int (C::*F)(unsigned char *, unsigned long, unsigned char *)>
struct Of : Stream {
  Of(const Bytes &key, const Bytes &ctr, unsigned long offset)
      : c(key.data(), ctr.data(), offset) {}
  int update(unsigned char *in, unsigned long n, unsigned char *out) override {
    return (c.*F)(in, n, out);
  }
  C c;
};
using Enc = Of<CtrEncrypter, &CtrEncrypter::encrypt_update>;
using Dec = Of<CtrDecrypter, &CtrDecrypter::decrypt_update>;

// Each call builds a new stream at the given offset, so a test that needs to start over opens
// another one.
std::unique_ptr<Stream> open(bool decrypter, const Bytes &key, const Bytes &ctr,
                             unsigned long offset) {
  if (decrypter) return std::make_unique<Dec>(key, ctr, offset);
  return std::make_unique<Enc>(key, ctr, offset);
}

// Runs |in| through |s| in calls of the given sizes (cycled), in place or not.
Bytes run(Stream &s, Bytes in, const std::vector<size_t> &sizes, bool in_place) {
  // In place, the result ends up in the by-value copy of the input and this buffer is unused.
  Bytes out(in.size(), 0xEE);
  unsigned char *dst = in_place ? in.data() : out.data();
  for (size_t at = 0, k = 0; at < in.size(); ++k) {
    // The last call is cut to what is left. A size of 0 makes an empty update and moves on to the
    // next size, so at least one size must be nonzero or the loop would not end.
    const size_t n = std::min(sizes[k % sizes.size()], in.size() - at);
    EXPECT_EQ(s.update(in.data() + at, n, dst + at), 1);
    at += n;
  }
  return in_place ? in : out;
}

// The sizes cover whole blocks, single bytes, calls that stop inside a block and empty calls. With
// {7, 33}, 64 bytes go through as 7, 33, 7 and 17.
const std::vector<std::vector<size_t>> kSchedules = {
    {64}, {1}, {15, 1, 16, 17, 3}, {7, 33}, {0, 16, 0, 48}};

TEST(CpuCtr, Sp800F51F52AllShapes) {
  const Bytes key = hex(vectors::kKey128), ctr = hex(vectors::kSp800Counter);
  const Bytes plain = hex(vectors::kSp800Plaintext);
  const Bytes cipher = hex(vectors::kCtr[0].ciphertext);
  for (bool dec : {false, true}) {
    for (const auto &sizes : kSchedules) {
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(std::string(dec ? "decrypter" : "encrypter") + ", first size " +
                     std::to_string(sizes[0]) + (in_place ? ", in place" : ""));
        // CTR adds the same key stream in both directions, so either class must turn plaintext
        // into ciphertext and, on the next line, ciphertext back into plaintext.
        EXPECT_EQ(run(*open(dec, key, ctr, 0), plain, sizes, in_place), cipher);
        EXPECT_EQ(run(*open(dec, key, ctr, 0), cipher, sizes, in_place), plain);
      }
    }
  }
}

TEST(CpuCtr, EveryOffsetUpTo64) {
  const Bytes key = hex(vectors::kKey128), ctr = hex(vectors::kSp800Counter);
  const Bytes plain = hex(vectors::kSp800Plaintext);
  const Bytes cipher = hex(vectors::kCtr[0].ciphertext);
  for (bool dec : {false, true}) {
    for (unsigned long k = 0; k <= 64; ++k) {
      SCOPED_TRACE("offset " + std::to_string(k));
      auto s = open(dec, key, ctr, k);
      // A stream opened at offset k must continue as if k bytes had already passed, so its output
      // is the known ciphertext from byte k on. At k = 64 nothing is left to process.
      const Bytes tail(plain.begin() + k, plain.end());
      EXPECT_EQ(run(*s, tail, {64}, false), Bytes(cipher.begin() + k, cipher.end()));
    }
  }
}

TEST(CpuCtr, RandomSplitsEqualOneCall) {
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  for (int trial = 0; trial < 40; ++trial) {
    const Bytes key = test::random_bytes(rng, 16), ctr = test::random_bytes(rng, 16);
    // Every fourth trial draws from the full 64-bit range; the others stay below 100000.
    const unsigned long offset = trial % 4 == 0 ? rng() : rng() % 100000;
    const Bytes data = test::random_bytes(rng, rng() % 5000);
    std::vector<size_t> sizes;
    for (int i = 0; i < 8; ++i) sizes.push_back(rng() % 200);
    // The eight sizes above may all be 0; this one is 1 to 3, so run is sure to advance.
    sizes.push_back(1 + rng() % 3);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", offset " + std::to_string(offset));
    // Reference: EVP over the key stream from the block holding |offset|.
    Bytes block_ctr = ctr;
    ctr128_inc_by(block_ctr.data(), 16, offset / 16);
    // Zero bytes stand in for the skipped part of the first block and are dropped again after
    // encryption. For offset 37 the counter goes up by 2, and 5 bytes are padded and later erased.
    Bytes padded(offset % 16, 0);
    padded.insert(padded.end(), data.begin(), data.end());
    Bytes expected = test::evp("AES-128-CTR", key, block_ctr, padded);
    expected.erase(expected.begin(), expected.begin() + offset % 16);
    const bool dec = trial % 2;
    // Class and placement vary with trial % 2 and trial % 3, so six trials in a row cover every
    // pairing.
    EXPECT_EQ(run(*open(dec, key, ctr, offset), data, sizes, trial % 3 == 0), expected);
    // The size is larger than the data, so run cuts it and passes everything in one call.
    EXPECT_EQ(run(*open(dec, key, ctr, offset), data, {data.size() + 1}, false), expected);
  }
}

TEST(CpuCtr, LargestOffset) {
  const Bytes key = hex(vectors::kKey128), ctr(16, 0);
  const unsigned long offset = ~0ul;  // block 2^60 - 1, byte 15
  Bytes block_ctr = ctr;
  ctr128_inc_by(block_ctr.data(), 16, offset / 16);
  EXPECT_EQ(block_ctr, hex("00000000000000000fffffffffffffff"));
  // Encrypting zeros yields the key stream itself. The 17 bytes checked below are the last byte of
  // this block and all of the next, so the stream must step past block 2^60 - 1.
  const Bytes ks = test::evp("AES-128-CTR", key, block_ctr, Bytes(32, 0));
  for (bool dec : {false, true}) {
    auto s = open(dec, key, ctr, offset);
    EXPECT_EQ(run(*s, Bytes(17, 0), {17}, false), Bytes(ks.begin() + 15, ks.end()));
  }
}

// Partially overlapping buffers are refused without writing or moving the
// stream; in place, touching and disjoint buffers work.
TEST(CpuCtr, OverlapPlacements) {
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  const Bytes key = test::random_bytes(rng, 16), ctr = test::random_bytes(rng, 16);
  // The input fills arena bytes 64 to 111. The offset of 5 starts each stream inside a block, so a
  // refused call must also keep that partial position.
  constexpr long kLength = 48, kAt = 64, kOffset = 5;
  const Bytes data = test::random_bytes(rng, kLength);
  Bytes expected = test::evp("AES-128-CTR", key, ctr, test::concat(Bytes(kOffset, 0), data));
  expected.erase(expected.begin(), expected.begin() + kOffset);
  const struct {
    const char *name;
    long out_at;
    bool accepted;
  } cases[] = {
      {"output 16 ahead", kAt + 16, false},
      {"output 16 behind", kAt - 16, false},
      {"output 1 ahead", kAt + 1, false},
      {"output 1 behind", kAt - 1, false},
      {"output ends 1 byte into the input", kAt - kLength + 1, false},
      {"output touches the input's end", kAt + kLength, true},
      {"output touches the input's start", kAt - kLength, true},
      {"in place", kAt, true},
      {"disjoint", kAt + kLength + 7, true},
  };
  for (bool dec : {false, true}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(dec ? "decrypter, " : "encrypter, ") + c.name);
      auto s = open(dec, key, ctr, kOffset);
      // Random filler makes a stray write visible, as the whole arena is compared afterwards. Its
      // 176 bytes hold the furthest output, which ends at byte 166.
      Bytes arena = test::random_bytes(rng, 2 * kAt + kLength);
      std::copy(data.begin(), data.end(), arena.begin() + kAt);
      const Bytes before = arena;
      const int got = s->update(arena.data() + kAt, kLength, arena.data() + c.out_at);
      if (!c.accepted) {
        EXPECT_EQ(got, 0);
        EXPECT_EQ(arena, before) << "a refused update wrote";
        // The stream did not move: the next update meets key-stream byte 5.
        Bytes again = data;
        EXPECT_EQ(s->update(again.data(), kLength, again.data()), 1);
        EXPECT_EQ(again, expected);
        continue;
      }
      EXPECT_EQ(got, 1);
      Bytes want = before;
      // Only the output range may differ from the snapshot. When the buffers do not overlap, this
      // also proves that the input was left alone.
      std::copy(expected.begin(), expected.end(), want.begin() + c.out_at);
      EXPECT_EQ(arena, want);
    }
  }
}

TEST(CpuCtr, ZeroLengthTouchesNothing) {
  const Bytes key(16, 3), ctr(16, 9);
  CtrEncrypter e(key.data(), ctr.data(), 5);
  CtrDecrypter d(key.data(), ctr.data(), 5);
  EXPECT_EQ(e.encrypt_update(nullptr, 0, nullptr), 1);
  EXPECT_EQ(d.decrypt_update(nullptr, 0, nullptr), 1);
  // The position did not move.
  CtrEncrypter fresh(key.data(), ctr.data(), 5);
  unsigned char a[20] = {}, b[20] = {};
  // From offset 5, 20 bytes take the remaining 11 of the first block and 9 of the next, so a
  // shifted position would show.
  e.encrypt_update(a, 20, a);
  fresh.encrypt_update(b, 20, b);
  EXPECT_EQ(0, std::memcmp(a, b, 20));
}

TEST(CpuCtr, Constants) {
  EXPECT_EQ(CTR_BLOCK_SIZE, 16u);
  // This is 2^31 - 16, the largest multiple of 16 that fits in the int length of an EVP update.
  EXPECT_EQ(EVP_UPDATE_MAX, 2147483632u);
}

TEST(CtrIncBy, Table) {
  // Counters are big-endian: the count is added at the last byte and carries toward the first, and
  // a carry out of the first byte is dropped.
  struct {
    const char *before;
    unsigned long count;
    const char *after;
  } cases[] = {
      {"000102030405060708090a0b0c0d0eff", 1, "000102030405060708090a0b0c0d0f00"},
      {"ffffffffffffffffffffffffffffffff", 1, "00000000000000000000000000000000"},
      {"00000000000000000000000000000000", 1ul << 32, "00000000000000000000000100000000"},
      {"0123456789abcdef0123456789abcdef", 0, "0123456789abcdef0123456789abcdef"},
      {"0000000000000000ffffffffffffffff", 1, "00000000000000010000000000000000"},
      {"00000000000000000000000000000000", ~0ul - 255, "0000000000000000ffffffffffffff00"},
  };
  for (auto &c : cases) {
    Bytes counter = hex(c.before);
    ctr128_inc_by(counter.data(), 16, c.count);
    EXPECT_EQ(counter, hex(c.after)) << c.before << " + " << c.count;
  }
  unsigned char one = 1;
  // 1 + 0x1ff is 0x200, whose low byte is 0.
  ctr128_inc_by(&one, 1, 0x1ff);
  EXPECT_EQ(one, 0) << "n = 1 adds modulo 256";
  ctr128_inc_by(nullptr, 0, 12345);  // n = 0 touches no memory
}

std::string to_hex(const Bytes &b) {
  std::string s;
  for (unsigned char c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
  return s;
}

// Every length 1..32 against schoolbook addition (test::add_be): counters
// that carry into every byte, all zero and random ones, each with every count
// of the table: around the byte borders, the 256 largest (whose sum with the
// last byte exceeds 64 bits), and small and large random ones. The bytes
// around the counter stay as they were.
TEST(CtrIncBy, AgainstSchoolbookAddition) {
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  std::vector<unsigned long> counts = {0, 1, 0xff, 0x100, 0xffff, 1ul << 56,
                                       (1ul << 56) - 1, 1ul << 63, ~0ul >> 1};
  // With a last byte of 0xff, the sum passes 64 bits for every k below 255; an implementation that
  // adds in one 64-bit word has to keep that carry.
  for (unsigned long k = 0; k < 256; ++k) counts.push_back(~0ul - k);
  for (int i = 0; i < 10; ++i) counts.push_back(rng() % 300);
  for (int i = 0; i < 40; ++i) counts.push_back(rng() >> 8);
  for (int i = 0; i < 16; ++i) counts.push_back(rng());

  constexpr size_t kGuard = 4;
  int failed = 0, cases = 0;
  for (size_t n = 1; n <= 32; ++n) {
    Bytes ends_ff = test::random_bytes(rng, n);
    // A last byte of 0xff carries as soon as the count's low byte is not 0, while the bytes before
    // it are random.
    ends_ff.back() = 0xff;
    std::vector<Bytes> counters = {Bytes(n, 0xff), Bytes(n, 0x00), ends_ff};
    for (int i = 0; i < 4; ++i) counters.push_back(test::random_bytes(rng, n));
    for (const Bytes &counter : counters) {
      for (unsigned long count : counts) {
        // Four 0xa5 bytes on each side of the counter are part of the comparison, so a write
        // outside its n bytes counts as a failure.
        Bytes buffer(kGuard, 0xa5), want(kGuard, 0xa5);
        buffer.insert(buffer.end(), counter.begin(), counter.end());
        const Bytes sum = test::add_be(counter, count);
        want.insert(want.end(), sum.begin(), sum.end());
        buffer.insert(buffer.end(), kGuard, 0xa5);
        want.insert(want.end(), kGuard, 0xa5);
        ctr128_inc_by(buffer.data() + kGuard, n, count);
        ++cases;
        // Every mismatch is counted but only the first five are printed, which keeps the output
        // short over 74144 cases.
        if (buffer != want && ++failed <= 5)
          ADD_FAILURE() << "n " << n << " count " << count << " counter "
                        << to_hex(counter);
      }
    }
  }
  EXPECT_EQ(failed, 0) << "of " << cases << " cases";
}

}  // namespace
