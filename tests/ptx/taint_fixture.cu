// A constant-time kernel of a bitsliced cipher's shape, for the taint check:
// each thread loads 32 words, mixes them for a number of rounds with round
// keys by XOR, AND and rotations, adds its block index to a 128-bit counter
// with the carry computed, not branched on, and stores the result. Every
// address depends only on the thread's index and the round, every branch
// only on the public count. Built with ORNITH_TAINT_PLANTED_LEAK it also
// reads a round-key word at an index taken from the data, which the check
// must flag.
#include <cstdint>

namespace {

constexpr int kWords = 32;   // words per thread
constexpr int kRounds = 10;  // rounds, each with kWords round-key words

__device__ __forceinline__ std::uint32_t rotl(std::uint32_t x, unsigned n) {
  return (x << n) | (x >> (32 - n));
}

}  // namespace

__global__ void taint_fixture(const std::uint32_t *in, std::uint32_t *out, const std::uint32_t *keys,
                              const std::uint64_t *counter, std::uint64_t n) {
  const std::uint64_t i = blockIdx.x * static_cast<std::uint64_t>(blockDim.x) + threadIdx.x;
  if (i >= n) return;
  std::uint32_t w[kWords];
  for (int k = 0; k < kWords; ++k) w[k] = in[i * kWords + k];
  const std::uint64_t lo = counter[0] + i;
  const std::uint64_t hi = counter[1] + (lo < i);
  for (int r = 0; r < kRounds; ++r) {
#pragma unroll
    for (int k = 0; k < kWords; ++k) {
      const std::uint32_t a = w[k], b = w[(k + 1) % kWords], key = keys[r * kWords + k];
      w[k] = rotl(a ^ (b & key), 8) ^ rotl(a, 13) ^ static_cast<std::uint32_t>(k & 1 ? hi : lo);
    }
#ifdef ORNITH_TAINT_PLANTED_LEAK
    w[0] ^= keys[w[1] % kWords];
#endif
  }
  for (int k = 0; k < kWords; ++k) out[i * kWords + k] = w[k];
}
