// Shared parts of the differential fuzzers: one layout per fuzzer that both
// reads fuzzer bytes as typed fields (Input) and writes named seeds in the
// same form (Output), and failing loudly with the case that disagreed.
//
// A fuzzer defines, beside LLVMFuzzerTestOneInput, its input layout once as
// a function template over the two directions:
//   template <class IO> void layout(IO &io, Case &c) { io.field(c.n); ... }
// and its named seeds (fuzz::seeds), built from Case values through that
// layout. The corpus runner writes them out and checks the committed corpus
// against them.
#ifndef ORNITH_FUZZ_FUZZ_H
#define ORNITH_FUZZ_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reference.h"
#include "vectors.h"

// Bulk loops of the harness itself (filling and comparing buffers) carry no
// coverage instrumentation: it would cost most of the run and guide nothing.
// noinline keeps it so: inlined into the instrumented entry point, a
// function's no_sanitize("coverage") is lost.
#if defined(__clang__)
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage"), noinline))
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

  // The layout interface (Output has the same).
  static constexpr bool kReading = true;
  template <typename T>
  void field(T &v) { v = take<T>(); }
  void field(test::Bytes &b, std::size_t n) { b = bytes(n); }
  // A list of fields up to the end of the input, at most |max| of them.
  template <typename T>
  void list(std::vector<T> &items, std::size_t max) {
    items.clear();
    while (!empty() && items.size() < max) items.push_back(take<T>());
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
};

// Output writes fields in the form Input reads them: the seeds' side of a
// layout.
class Output {
 public:
  static constexpr bool kReading = false;
  template <typename T>
  void field(const T &v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
      bytes_.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i)));
  }
  // |b| padded with zeros or cut to |n| bytes.
  void field(const test::Bytes &b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bytes_.push_back(i < b.size() ? b[i] : 0);
  }
  template <typename T>
  void list(const std::vector<T> &items, std::size_t max) {
    for (std::size_t i = 0; i < items.size() && i < max; ++i) field(items[i]);
  }
  const test::Bytes &bytes() const { return bytes_; }

 private:
  test::Bytes bytes_;
};

// write lays |c| out through |layout| as a seed's bytes.
template <typename Case>
test::Bytes write(Case c) {
  Output out;
  layout(out, c);
  return out.bytes();
}

// unhex reads a string of hex digit pairs (the published vectors' form).
inline test::Bytes unhex(const char *digits) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  test::Bytes out;
  for (; digits[0] && digits[1]; digits += 2)
    out.push_back(static_cast<unsigned char>(nibble(digits[0]) << 4 | nibble(digits[1])));
  return out;
}

// A named input of a fuzzer's seed corpus.
struct Seed {
  std::string name;
  test::Bytes data;
};

// seeds is the fuzzer's seed corpus, defined by each fuzzer beside its
// layout: what fuzz/corpus/<fuzzer>/ holds.
std::vector<Seed> seeds();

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

FUZZ_NO_COVERAGE inline std::string hex(const test::Bytes &b) {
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

// cannot_run ends a fuzzer that says itself it cannot run here (no device).
// The corpus runner's test counts that as skipped: it exits with the status
// its test takes for a skip (ORNITH_FUZZ_SKIP_CODE), which no finding
// produces. A libFuzzer build has no such status: there it is a failure.
[[noreturn]] inline void cannot_run(const std::string &reason) {
#ifdef ORNITH_FUZZ_SKIP_CODE
  std::fprintf(stderr, "skipped: %s\n", reason.c_str());
  std::exit(ORNITH_FUZZ_SKIP_CODE);
#else
  std::fprintf(stderr, "cannot fuzz: %s\n", reason.c_str());
  std::exit(1);
#endif
}

// planted_fault is the test-only switch that shows a finding fails the
// fuzzer's test: with ORNITH_FUZZ_PLANTED_FAULT set in the environment, a
// fuzzer that honours it makes its reference disagree on some inputs.
inline bool planted_fault() {
  static const bool on = std::getenv("ORNITH_FUZZ_PLANTED_FAULT") != nullptr;
  return on;
}

}  // namespace fuzz

#endif
