// The algorithm table: the provider's six ciphers, one row each. A new
// cipher of the same shape (a mode of ornith::Mode, a key size) is one row.
#ifndef ORNITH_PROVIDER_ALGORITHMS_H
#define ORNITH_PROVIDER_ALGORITHMS_H

#include <cstddef>

#include "modes.h"

namespace ornith_provider {

struct Algorithm {
  const char *names;     // as the default provider names it
  const char *cpu_name;  // the default provider's cipher, its first name
  ornith::Mode mode;
  size_t key_bytes;
};

constexpr size_t kAlgorithms = 6;
extern const Algorithm kAlgorithmTable[kAlgorithms];

}  // namespace ornith_provider

#endif
