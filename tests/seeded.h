// Test helpers that need nothing but the standard library: hex vectors and
// a seeded generator whose seed every failure prints. tests/support.h and
// the provider's tests use them.
#ifndef ORNITH_TESTS_SEEDED_H
#define ORNITH_TESTS_SEEDED_H

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace test {

using Bytes = std::vector<unsigned char>;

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

#endif
