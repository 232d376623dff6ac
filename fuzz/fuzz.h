// Shared parts of the differential fuzzers: reading fuzzer bytes as typed
// fields, and failing loudly with the case that disagreed.
#ifndef ORNITH_FUZZ_FUZZ_H
#define ORNITH_FUZZ_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reference.h"

// Bulk loops of the harness itself (filling and comparing buffers) carry no
// coverage instrumentation: it would cost most of the run and guide nothing.
#if defined(__clang__)
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_NO_COVERAGE
#endif

namespace fuzz {

// Input hands out the fuzzer's bytes front to back; past the end every read
// yields zeros, so that every input is a valid case.
class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  void bytes(void *out, std::size_t n) {
    const std::size_t have = n < size_ ? n : size_;
    if (have) std::memcpy(out, data_, have);
    std::memset(static_cast<unsigned char *>(out) + have, 0, n - have);
    data_ += have;
    size_ -= have;
  }
  test::Bytes bytes(std::size_t n) {
    test::Bytes out(n);
    bytes(out.data(), n);
    return out;
  }
  // An unsigned integer of sizeof(T) bytes, little-endian.
  template <typename T>
  T take() {
    unsigned char b[sizeof(T)];
    bytes(b, sizeof b);
    T v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>(v << 8 | b[i]);
    return v;
  }
  bool empty() const { return size_ == 0; }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
};

// pattern is |n| bytes that differ from block to block, from |salt|.
FUZZ_NO_COVERAGE inline test::Bytes pattern(std::size_t n, unsigned char salt) {
  test::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<unsigned char>(i * 131 + (i >> 8) + salt);
  return out;
}

// xor_into sets out[i] ^= in[skip + i] over all of |out|.
FUZZ_NO_COVERAGE inline void xor_into(test::Bytes &out, const test::Bytes &in,
                                      std::size_t skip) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= in[skip + i];
}

inline std::string hex(const test::Bytes &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// fail prints what disagreed and aborts, which libFuzzer (or the corpus
// runner) reports with the input that caused it.
[[noreturn]] inline void fail(const std::string &what) {
  std::fprintf(stderr, "fuzz mismatch: %s\n", what.c_str());
  std::abort();
}

FUZZ_NO_COVERAGE inline void expect_equal(const test::Bytes &got, const test::Bytes &want,
                         const std::string &what) {
  if (got != want)
    fail(what + "\n  got  " + hex(got) + "\n  want " + hex(want));
}

}  // namespace fuzz

#endif
