// Differential fuzzer of the GPU engine (on whatever device the runtime
// offers, the emulated one here): AES key objects of fuzzed size through
// encrypt_ecb / encrypt_ctr against EVP, ctr_encrypt_gpu with fuzzed lengths
// and buffer placements in one device arena against EVP and a plain overlap
// reference, and ossl_is_partially_overlapping on fuzzed ranges.
#include <cuda_runtime.h>

#include <stdexcept>

#include "device.h"
#include "fuzz.h"
#include "ornith/gpu/aes.h"
#include "ornith/gpu/ctr_gpu.h"

namespace {

constexpr std::size_t kMaxBlocks = 1100;  // up to three 512-thread blocks
constexpr std::size_t kArena = 4096;

// The four operations an input picks with its first byte.
enum Op : std::uint8_t { kEcb, kCtr, kOneShot, kOverlapRule, kOps };

void sync(const char *what) {
  const cudaError_t e = cudaDeviceSynchronize();
  if (e != cudaSuccess) fuzz::fail(std::string(what) + ": " + cudaGetErrorString(e));
}

// encrypt_ecb / encrypt_ctr: a key size (picked from the sizes the
// constructor takes, or fuzzed), a key, a counter block and a block count.
struct EngineCase {
  std::uint8_t pick = 0;  // from kFuzzedSize on: |size| follows
  std::uint32_t size = 0;
  test::Bytes key, counter;
  std::uint16_t blocks = 0;  // see block_count
  std::uint8_t in_place = 0;
};
constexpr std::uint8_t kFuzzedSize = 0xf0;
// Block counts are mostly small (one thread block, quick to run); with the
// top three bits set they go up to kMaxBlocks.
constexpr std::uint16_t kManyBlocks = 0xe000, kFewBlocksMask = 0x3f;
static_assert(kFewBlocksMask < 512, "a small count is one thread block");

template <class IO>
void layout(IO &io, EngineCase &c) {
  io.field(c.pick);
  if (c.pick >= kFuzzedSize) io.field(c.size);
  io.field(c.key, 32);
  io.field(c.counter, 16);
  io.field(c.blocks);
  io.field(c.in_place);
}

// Key sizes the constructor takes, in bytes and bits, then fuzzed values.
unsigned int key_size(const EngineCase &c) {
  static const unsigned int sizes[] = {16, 24, 32, 128, 192, 256};
  return c.pick < kFuzzedSize ? sizes[c.pick % 6] : c.size;
}

std::size_t key_bytes(unsigned int size) {
  switch (size) {
    case 16: case 128: return 16;
    case 24: case 192: return 24;
    case 32: case 256: return 32;
    default: return 0;
  }
}

std::size_t block_count(std::uint16_t v) {
  return (v & kManyBlocks) == kManyBlocks ? (v & ~kManyBlocks) % (kMaxBlocks + 1)
                                          : v & kFewBlocksMask;
}
// The word that block_count reads as |n|, for the seeds.
std::uint16_t blocks_word(std::size_t n) {
  return static_cast<std::uint16_t>(n <= kFewBlocksMask ? n : kManyBlocks | n);
}

// ctr_encrypt_gpu / ctr_decrypt_gpu on one device arena.
struct OneShotCase {
  test::Bytes key, counter;
  std::uint16_t in_at = 0, out_at = 0;  // modulo kArena
  std::uint16_t length = 0;             // see length_of
  std::uint8_t round16 = 0;                          // bit 0: length &= ~15
  std::uint8_t decrypt = 0;
};

// Lengths too are mostly short (up to kShortLengthMask bytes); with both top
// bits set they go up to the whole arena.
constexpr std::uint16_t kLongLength = 0xc000, kShortLengthMask = 0x1ff;
static_assert(kArena <= 0x1000, "a long length is the low 12 bits");

std::size_t length_of(std::uint16_t v) {
  return (v & kLongLength) == kLongLength ? v % kArena : v & kShortLengthMask;
}
// The word that length_of reads as |n|, for the seeds.
std::uint16_t length_word(std::size_t n) {
  return static_cast<std::uint16_t>(n <= kShortLengthMask ? n : kLongLength | n);
}

template <class IO>
void layout(IO &io, OneShotCase &c) {
  io.field(c.key, 16);
  io.field(c.counter, 16);
  io.field(c.in_at);
  io.field(c.out_at);
  io.field(c.length);
  io.field(c.round16);
  io.field(c.decrypt);
}

// ossl_is_partially_overlapping on two ranges of one length.
struct OverlapCase {
  std::uint64_t a = 0, b = 0, n = 0;
  std::uint8_t small = 0;  // bit 0: n %= 64
};

template <class IO>
void layout(IO &io, OverlapCase &c) {
  io.field(c.a);
  io.field(c.b);
  io.field(c.n);
  io.field(c.small);
}

// An input: the operation, then its case.
template <typename Case>
test::Bytes input_of(Op op, const Case &c) {
  test::Bytes out{op};
  const test::Bytes rest = fuzz::write(c);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

void engine(fuzz::Input &input, bool ctr) {
  EngineCase c;
  layout(input, c);
  const unsigned int size = key_size(c);
  const test::Bytes &key = c.key, &counter = c.counter;
  const std::size_t n = block_count(c.blocks);
  const bool in_place = c.in_place & 1;
  const std::size_t bytes = key_bytes(size);
  const std::string what = std::string(ctr ? "encrypt_ctr" : "encrypt_ecb") +
                           " size " + std::to_string(size) + " n " + std::to_string(n) +
                           (in_place ? " in place" : "");

  if (bytes == 0) {
    try {
      AES aes(key.data(), size);
    } catch (const std::invalid_argument &e) {
      if (e.what() != "Invalid AES key size: " + std::to_string(size))
        fuzz::fail(what + ": message \"" + e.what() + "\"");
      return;
    }
    fuzz::fail(what + ": accepted");
  }

  const test::Bytes data = fuzz::pattern(16 * n, key[0]);
  const test::Bytes guard = fuzz::pattern(16 * n, 0x5a);
  test::DeviceBuffer in(data), out(in_place ? data : guard), dcounter(counter);
  AES aes(key.data(), size);
  if (ctr)
    aes.encrypt_ctr(dcounter.get(), in_place ? out.get() : in.get(), out.get(), n, nullptr);
  else
    aes.encrypt_ecb(in_place ? out.get() : in.get(), out.get(), n, nullptr);
  const cudaError_t launch = cudaGetLastError();
  sync(what.c_str());

  if (n == 0) {
    // An empty grid: the runtime refuses it and nothing is written. The error
    // stays in the library's runtime, which a caller shares only on the
    // emulated device.
#ifdef ORNITH_EMU_RUNTIME
    if (launch != cudaErrorInvalidConfiguration)
      fuzz::fail(what + ": launch gave " + cudaGetErrorString(launch));
#endif
    return;
  }
  if (launch != cudaSuccess) fuzz::fail(what + ": " + cudaGetErrorString(launch));
  const test::Bytes k(key.begin(), key.begin() + static_cast<long>(bytes));
  fuzz::expect_equal(out.download(),
                     test::evp(test::evp_name(bytes, ctr), k, ctr ? counter : test::Bytes{}, data),
                     what + " key " + fuzz::hex(k));
  if (!in_place) fuzz::expect_equal(in.download(), data, what + ": input changed");
  fuzz::expect_equal(dcounter.download(), counter, what + ": counter changed");
}

// The overlap rule written plainly: two ranges of |n| bytes at different
// addresses share a byte.
bool overlaps(unsigned __int128 a, unsigned __int128 b, unsigned __int128 n) {
  return n != 0 && a != b && a < b + n && b < a + n;
}

void one_shot(fuzz::Input &input) {
  OneShotCase c;
  layout(input, c);
  const test::Bytes &key = c.key, &counter = c.counter;
  const std::size_t in_at = c.in_at % kArena & ~std::size_t{3};
  const std::size_t out_at = c.out_at % kArena & ~std::size_t{3};
  std::size_t length = length_of(c.length);
  if (c.round16 & 1) length &= ~std::size_t{15};
  const std::size_t room = kArena - (in_at > out_at ? in_at : out_at);
  if (length > room) length = room;
  const bool decrypt = c.decrypt & 1;
  const std::string what = std::string(decrypt ? "ctr_decrypt_gpu" : "ctr_encrypt_gpu") +
                           " in +" + std::to_string(in_at) + " out +" +
                           std::to_string(out_at) + " length " + std::to_string(length);

  const test::Bytes before = fuzz::pattern(kArena, counter[0]);
  test::DeviceBuffer arena(before), dcounter(counter);
  auto *call = decrypt ? ctr_decrypt_gpu : ctr_encrypt_gpu;
  const int ok = call(key.data(), dcounter.get(), arena.get() + in_at, length,
                      arena.get() + out_at);
  const cudaError_t left = cudaGetLastError();
  sync(what.c_str());
  const bool refuse = length % 16 != 0 || overlaps(in_at, out_at, length);
  if (ok != (refuse ? 0 : 1)) fuzz::fail(what + ": returned " + std::to_string(ok));
  // Every outcome, length 0 included, leaves no error behind.
  if (left != cudaSuccess) fuzz::fail(what + ": left " + cudaGetErrorString(left));

  test::Bytes want = before;
  if (!refuse && length) {
    const test::Bytes in(before.begin() + static_cast<long>(in_at),
                         before.begin() + static_cast<long>(in_at + length));
    const test::Bytes enc = test::evp("AES-128-CTR", key, counter, in);
    std::memcpy(want.data() + out_at, enc.data(), length);
  }
  fuzz::expect_equal(arena.download(), want, what + " key " + fuzz::hex(key));
}

void overlap_rule(fuzz::Input &input) {
  OverlapCase c;
  layout(input, c);
  const std::uint64_t a = c.a, b = c.b;
  std::uint64_t n = c.n;
  if (c.small & 1) n %= 64;  // near misses are the interesting part
  // Ranges of real objects do not wrap around the address space.
  const std::uint64_t top = a > b ? a : b;
  if (n > ~top) n = ~top;
  const int got = ossl_is_partially_overlapping(reinterpret_cast<const void *>(a),
                                                reinterpret_cast<const void *>(b), n);
  if (got != (overlaps(a, b, n) ? 1 : 0))
    fuzz::fail("ossl_is_partially_overlapping(" + std::to_string(a) + ", " +
               std::to_string(b) + ", " + std::to_string(n) + ") = " + std::to_string(got));
}

// Seeds.
test::Bytes engine_seed(Op op, std::uint8_t pick, std::size_t n, bool in_place = false,
                        std::uint32_t size = 0,
                        const test::Bytes &counter = fuzz::unhex(vectors::kSp800Counter)) {
  return input_of(op, EngineCase{pick, size, fuzz::unhex(vectors::kKey256), counter,
                                 blocks_word(n), in_place});
}
test::Bytes one_shot_seed(std::uint16_t in_at, std::uint16_t out_at, std::uint16_t length,
                          bool round16 = false, bool decrypt = false,
                          const test::Bytes &counter = fuzz::unhex(vectors::kSp800Counter)) {
  return input_of(kOneShot, OneShotCase{fuzz::unhex(vectors::kKey128), counter, in_at,
                                        out_at, length_word(length), round16, decrypt});
}
test::Bytes overlap_seed(std::uint64_t a, std::uint64_t b, std::uint64_t n) {
  return input_of(kOverlapRule, OverlapCase{a, b, n, 0});
}

}  // namespace

std::vector<fuzz::Seed> fuzz::seeds() {
  const test::Bytes ff(16, 0xff);
  const std::uint64_t top = ~std::uint64_t{0};
  std::vector<Seed> out;
  const std::pair<int, int> ecb[] = {{0, 1}, {1, 4}, {2, 300}, {3, 17}, {4, 2}, {5, 255}};
  for (auto [p, n] : ecb)
    out.push_back({"ecb-pick" + std::to_string(p) + "-n" + std::to_string(n),
                   engine_seed(kEcb, p, n, n % 2 == 1)});
  const std::pair<int, int> ctr[] = {{0, 4}, {1, 1}, {2, 300}, {3, 33}, {4, 7}, {5, 64}};
  for (auto [p, n] : ctr)
    out.push_back({"ctr-pick" + std::to_string(p) + "-n" + std::to_string(n),
                   engine_seed(kCtr, p, n, n % 2 == 0)});
  const std::vector<Seed> named = {
      {"ctr-wrap", engine_seed(kCtr, 0, 8, false, 0, ff)},
      {"ctr-three-thread-blocks", engine_seed(kCtr, 1, 1025, true)},
      {"ecb-two-thread-blocks", engine_seed(kEcb, 5, 513)},
      {"ecb-n0", engine_seed(kEcb, 2, 0)},
      {"ctr-n0", engine_seed(kCtr, 5, 0)},
      {"bad-size-64", engine_seed(kEcb, 0xf0, 4, false, 64)},
      {"bad-size-0", engine_seed(kCtr, 0xff, 4, false, 0)},
      {"bad-size-max", engine_seed(kCtr, 0xf7, 4, false, 0xffffffff)},
      {"oneshot-in-place", one_shot_seed(64, 64, 256)},
      {"oneshot-disjoint", one_shot_seed(0, 1024, 512, false, true)},
      {"oneshot-touching", one_shot_seed(0, 64, 64)},
      {"oneshot-touching-behind", one_shot_seed(64, 0, 64)},
      {"oneshot-overlap-ahead", one_shot_seed(0, 16, 64)},
      {"oneshot-overlap-behind", one_shot_seed(20, 4, 64, true)},
      {"oneshot-length-15", one_shot_seed(0, 512, 15)},
      {"oneshot-length-0", one_shot_seed(0, 16, 0)},
      {"oneshot-wrap", one_shot_seed(0, 2048, 128, false, false, ff)},
      {"overlap-same", overlap_seed(1000, 1000, 16)},
      {"overlap-touching", overlap_seed(1000, 1016, 16)},
      {"overlap-touching-behind", overlap_seed(1016, 1000, 16)},
      {"overlap-one-byte", overlap_seed(1000, 1015, 16)},
      {"overlap-top", overlap_seed(top - 31, top - 16, 16)},
      {"overlap-zero-length", overlap_seed(5, 6, 0)},
      {"overlap-far", overlap_seed(0, std::uint64_t{1} << 63, std::uint64_t{1} << 63)},
  };
  out.insert(out.end(), named.begin(), named.end());
  return out;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string reason = test::no_device_reason();
  if (!reason.empty()) fuzz::cannot_run(reason);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  fuzz::Input input(bytes, size);
  switch (input.take<std::uint8_t>() % kOps) {
    case kEcb: engine(input, false); break;
    case kCtr: engine(input, true); break;
    case kOneShot: one_shot(input); break;
    default: overlap_rule(input); break;
  }
  return 0;
}
