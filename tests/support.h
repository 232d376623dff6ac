// Shared helpers of the GoogleTest programs: hex vectors, a seeded generator
// and the no-device skip, on top of the references in reference.h and the
// device helpers in device.h.
#ifndef ORNITH_TESTS_SUPPORT_H
#define ORNITH_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "device.h"
#include "reference.h"

namespace test {

// hex reads hex digit pairs, skipping spaces.
inline Bytes hex(const std::string &s) {
  std::string digits;
  for (char c : s)
    if (c != ' ') digits += c;
  Bytes out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<unsigned char>(
        std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes concat(const Bytes &a, const Bytes &b) {
  Bytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The seed comes from ORNITH_TEST_SEED when set; tests put it in a
// SCOPED_TRACE so that every failure prints it.
inline std::uint64_t seed() {
  static const std::uint64_t s = [] {
    const char *env = std::getenv("ORNITH_TEST_SEED");
    return env ? std::strtoull(env, nullptr, 0) : std::uint64_t{20261221};
  }();
  return s;
}
inline std::string seed_trace() {
  return "seed " + std::to_string(seed()) + " (rerun with ORNITH_TEST_SEED)";
}

inline Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
  Bytes out(n);
  for (auto &b : out) b = static_cast<unsigned char>(rng());
  return out;
}

}  // namespace test

// EXPECT_LIBRARY_LAST_ERROR checks the calling thread's last error in the
// library's runtime (and clears it). Only the emulated device shares its
// runtime with the test program; a GPU build links a hidden copy of the CUDA
// runtime into the library, whose errors the test cannot read, so there the
// check is left out.
#ifdef ORNITH_EMU_RUNTIME
#define EXPECT_LIBRARY_LAST_ERROR(error) EXPECT_EQ(cudaGetLastError(), error)
#else
#define EXPECT_LIBRARY_LAST_ERROR(error) static_cast<void>(error)
#endif

// Skips the current test, saying why, when no device can run it.
#define REQUIRE_DEVICE()                                        \
  do {                                                          \
    const std::string reason_ = ::test::no_device_reason();     \
    if (!reason_.empty()) GTEST_SKIP() << reason_;              \
  } while (0)

#endif
