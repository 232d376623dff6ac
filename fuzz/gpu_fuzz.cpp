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

void sync(const char *what) {
  const cudaError_t e = cudaDeviceSynchronize();
  if (e != cudaSuccess) fuzz::fail(std::string(what) + ": " + cudaGetErrorString(e));
}

// Key sizes the constructor takes, in bytes and bits, then fuzzed values.
unsigned int key_size(fuzz::Input &input) {
  static const unsigned int sizes[] = {16, 24, 32, 128, 192, 256};
  const std::uint8_t pick = input.take<std::uint8_t>();
  return pick < 0xf0 ? sizes[pick % 6] : input.take<std::uint32_t>();
}

std::size_t key_bytes(unsigned int size) {
  switch (size) {
    case 16: case 128: return 16;
    case 24: case 192: return 24;
    case 32: case 256: return 32;
    default: return 0;
  }
}

void engine(fuzz::Input &input, bool ctr) {
  const unsigned int size = key_size(input);
  const test::Bytes key = input.bytes(32);
  const test::Bytes counter = input.bytes(16);
  const std::size_t n = input.take<std::uint16_t>() % (kMaxBlocks + 1);
  const bool in_place = input.take<std::uint8_t>() & 1;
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
  const test::Bytes key = input.bytes(16);
  const test::Bytes counter = input.bytes(16);
  const std::size_t in_at = input.take<std::uint16_t>() % kArena & ~std::size_t{3};
  const std::size_t out_at = input.take<std::uint16_t>() % kArena & ~std::size_t{3};
  std::size_t length = input.take<std::uint16_t>() % kArena;
  if (input.take<std::uint8_t>() & 1) length &= ~std::size_t{15};
  const std::size_t room = kArena - (in_at > out_at ? in_at : out_at);
  if (length > room) length = room;
  const bool decrypt = input.take<std::uint8_t>() & 1;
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
  const std::uint64_t a = input.take<std::uint64_t>();
  const std::uint64_t b = input.take<std::uint64_t>();
  std::uint64_t n = input.take<std::uint64_t>();
  if (input.take<std::uint8_t>() & 1) n %= 64;  // near misses are the interesting part
  // Ranges of real objects do not wrap around the address space.
  const std::uint64_t top = a > b ? a : b;
  if (n > ~top) n = ~top;
  const int got = ossl_is_partially_overlapping(reinterpret_cast<const void *>(a),
                                                reinterpret_cast<const void *>(b), n);
  if (got != (overlaps(a, b, n) ? 1 : 0))
    fuzz::fail("ossl_is_partially_overlapping(" + std::to_string(a) + ", " +
               std::to_string(b) + ", " + std::to_string(n) + ") = " + std::to_string(got));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string reason = test::no_device_reason();
  if (!reason.empty()) {
    std::fprintf(stderr, "skipped: %s\n", reason.c_str());
    std::exit(77);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  fuzz::Input input(bytes, size);
  switch (input.take<std::uint8_t>() % 4) {
    case 0: engine(input, false); break;
    case 1: engine(input, true); break;
    case 2: one_shot(input); break;
    default: overlap_rule(input); break;
  }
  return 0;
}
