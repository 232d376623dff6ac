// Differential fuzzer of the CPU CTR stream: a fuzzed key, counter block and
// 64-bit offset, and a schedule of update sizes (some in place), through
// CtrEncrypter or CtrDecrypter, against one EVP AES-128-CTR call over the
// same stretch of key stream.
#include <exception>
#include <vector>

#include "fuzz.h"
#include "ornith/cpu/ctr.h"

namespace {

constexpr std::size_t kMaxUpdates = 64;
constexpr std::size_t kMaxTotal = 128 * 1024;

// Mostly short updates, which cross block boundaries at every phase; now and
// then a long one.
std::size_t update_size(std::uint16_t v) {
  return (v & 0x8000) ? (v & 0x3fff) : (v & 0x3f);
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

template <typename Stream>
test::Bytes run(const test::Bytes &key, const test::Bytes &counter,
                unsigned long offset, const std::vector<std::size_t> &sizes,
                std::uint64_t in_place, const test::Bytes &data) {
  Stream stream(key.data(), counter.data(), offset);
  // One spare byte on each buffer: never null, and a guard after the end.
  test::Bytes out(data.size() + 1, 0x5a);
  test::Bytes in(data);
  in.push_back(0x5a);
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t n = sizes[i];
    unsigned char *src = in.data() + at;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  fuzz::Input input(bytes, size);
  const test::Bytes key = input.bytes(16);
  const test::Bytes counter = input.bytes(16);
  const unsigned long offset = input.take<std::uint64_t>();
  const bool decrypter = input.take<std::uint8_t>() & 1;
  const std::uint64_t in_place = input.take<std::uint64_t>();
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  while (!input.empty() && sizes.size() < kMaxUpdates) {
    const std::size_t n = update_size(input.take<std::uint16_t>());
    if (total + n > kMaxTotal) break;
    sizes.push_back(n);
    total += n;
  }
  const test::Bytes data = fuzz::pattern(total, key[0]);

  test::Bytes got;
  try {
    got = decrypter ? run<CtrDecrypter>(key, counter, offset, sizes, in_place, data)
                    : run<CtrEncrypter>(key, counter, offset, sizes, in_place, data);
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
