// Differential fuzzer of the CPU CTR stream: a fuzzed key, counter block and
// 64-bit offset, and a schedule of update sizes (some in place, some first
// tried on partially overlapping buffers, which must be refused without
// effect), through CtrEncrypter or CtrDecrypter, against one EVP AES-128-CTR
// call over the same stretch of key stream.
#include <exception>
#include <vector>

#include "fuzz.h"
#include "ornith/cpu/ctr.h"

namespace {

// The stream's data per input is kept to a few KiB: nothing the fuzzer can
// reach depends on longer updates (the pieces of EVP_UPDATE_MAX are the large
// test's), and short inputs are what make the fuzzer fast.
constexpr std::size_t kMaxUpdates = 64;
constexpr std::size_t kMaxTotal = 4096;
// Update-size word: a long update (up to kLongMask bytes) instead of a short
// one (up to kShortMask), and a partially overlapping try first.
constexpr std::uint16_t kLong = 0x8000, kOverlap = 0x4000;
constexpr std::uint16_t kLongMask = 0x0fff, kShortMask = 0x3f;
static_assert(kLongMask < kMaxTotal, "a long update fits in an input");

struct Case {
  test::Bytes key, counter;
  std::uint64_t offset = 0;
  std::uint8_t decrypter = 0;  // bit 0
  std::uint64_t in_place = 0;  // bit i: update i in place
  std::vector<std::uint16_t> updates;
};

template <class IO>
void layout(IO &io, Case &c) {
  io.field(c.key, 16);
  io.field(c.counter, 16);
  io.field(c.offset);
  io.field(c.decrypter);
  io.field(c.in_place);
  io.list(c.updates, kMaxUpdates);
}

struct Update {
  std::size_t size;
  // 0, or how far apart to place input and output on a first, refused try.
  std::size_t shift;
};

// Mostly short updates, which cross block boundaries at every phase; now and
// then a long one, and now and then a partially overlapping try first.
Update update_of(std::uint16_t v) {
  const std::size_t n = (v & kLong) ? (v & kLongMask) : (v & kShortMask);
  const std::size_t shift = (v & kOverlap) && n > 1 ? 1 + (v >> 6) % (n - 1) : 0;
  return {n, shift};
}

template <typename Stream>
int update(Stream &s, unsigned char *in, unsigned long n, unsigned char *out);
template <>
int update(CtrEncrypter &s, unsigned char *in, unsigned long n, unsigned char *out) {
  return s.encrypt_update(in, n, out);
}
template <>
int update(CtrDecrypter &s, unsigned char *in, unsigned long n, unsigned char *out) {
  return s.decrypt_update(in, n, out);
}

// Tries |n| bytes at |src| with the output |shift| bytes after (or, for odd
// |i|, before) the input in one scratch buffer: the stream must refuse it and
// write nothing.
template <typename Stream>
void refused(Stream &s, const unsigned char *src, std::size_t n, std::size_t shift,
             std::size_t i) {
  test::Bytes scratch(n + shift, 0xa5);
  const std::size_t in_at = i % 2 ? shift : 0, out_at = shift - in_at;
  std::memcpy(scratch.data() + in_at, src, n);
  const test::Bytes before = scratch;
  if (update(s, scratch.data() + in_at, n, scratch.data() + out_at) != 0)
    fuzz::fail("a partially overlapping update was accepted, shift " + std::to_string(shift));
  if (scratch != before) fuzz::fail("a refused update wrote");
}

template <typename Stream>
test::Bytes run(const test::Bytes &key, const test::Bytes &counter,
                unsigned long offset, const std::vector<Update> &sizes,
                std::uint64_t in_place, const test::Bytes &data) {
  Stream stream(key.data(), counter.data(), offset);
  // One spare byte on each buffer: never null, and a guard after the end.
  test::Bytes out(data.size() + 1, 0x5a);
  test::Bytes in(data);
  in.push_back(0x5a);
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t n = sizes[i].size;
    unsigned char *src = in.data() + at;
    if (sizes[i].shift != 0) refused(stream, src, n, sizes[i].shift, i);
    if (in_place >> i & 1) {
      std::memcpy(out.data() + at, src, n);
      src = out.data() + at;
    }
    if (update(stream, src, n, out.data() + at) != 1) fuzz::fail("update returned 0");
    at += n;
  }
  if (out.back() != 0x5a || in.back() != 0x5a) fuzz::fail("an update wrote past the end");
  in.pop_back();
  out.pop_back();
  if (in != data) fuzz::fail("an update wrote to its separate input");
  return out;
}

// A seed: the SP 800-38A F.5 key, and its counter block unless another is given.
Case cpu(std::uint64_t offset, std::vector<std::uint16_t> updates, bool decrypter = false,
         std::uint64_t in_place = 0,
         const test::Bytes &counter = fuzz::unhex(vectors::kSp800Counter)) {
  return {fuzz::unhex(vectors::kKey128), counter, offset, decrypter, in_place,
          std::move(updates)};
}

}  // namespace

std::vector<fuzz::Seed> fuzz::seeds() {
  const test::Bytes ff(16, 0xff);
  std::vector<std::uint16_t> counting;
  for (std::uint16_t n = 1; n <= 20; ++n) counting.push_back(n);
  const std::uint16_t L = kLong, O = kOverlap;
  return {
      {"f51-blocks", write(cpu(0, {16, 16, 16, 16}))},
      {"last-offset-wrap", write(cpu(~std::uint64_t{0}, {1, 17, L | 100}, false, 0, ff))},
      {"phase-15-decrypt-in-place", write(cpu(15, counting, true, ~std::uint64_t{0}))},
      {"far-offset-mixed", write(cpu((std::uint64_t{1} << 40) + 7, {L | 4000, 0, 31}, false, 0b101))},
      {"no-updates", write(cpu(12345, {}))},
      {"long-updates", write(cpu(3, {L | 1000, L | 1000, L | 1000, L | 1000}, false, 0b10))},
      {"overlap-tries",
       write(cpu(7, {O | 3 << 6 | 40, O | L | 200, 33, O | 2, O | 63 << 6 | 17}, true, 0b1001))},
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  fuzz::Input input(bytes, size);
  Case c;
  layout(input, c);
  const test::Bytes &key = c.key, &counter = c.counter;
  const unsigned long offset = c.offset;
  const bool decrypter = c.decrypter & 1;
  std::vector<Update> sizes;
  std::size_t total = 0;
  for (std::uint16_t v : c.updates) {
    const Update u = update_of(v);
    if (total + u.size > kMaxTotal) break;
    sizes.push_back(u);
    total += u.size;
  }
  const test::Bytes data = fuzz::pattern(total, key[0]);

  test::Bytes got;
  try {
    got = decrypter ? run<CtrDecrypter>(key, counter, offset, sizes, c.in_place, data)
                    : run<CtrEncrypter>(key, counter, offset, sizes, c.in_place, data);
  } catch (const std::exception &e) {
    fuzz::fail(std::string("constructor threw: ") + e.what());
  }

  // Key-stream byte |offset| is byte offset % 16 of block offset / 16.
  const std::size_t skip = offset % 16;
  const test::Bytes iv = test::add_be(counter, offset / 16);
  const test::Bytes stream =
      test::evp("AES-128-CTR", key, iv, test::Bytes(skip + total, 0));
  test::Bytes want = data;
  fuzz::xor_into(want, stream, skip);
  fuzz::expect_equal(got, want,
                     std::string(decrypter ? "CtrDecrypter" : "CtrEncrypter") +
                         " key " + fuzz::hex(key) + " counter " + fuzz::hex(counter) +
                         " offset " + std::to_string(offset) + " updates " +
                         std::to_string(sizes.size()));
  return 0;
}
