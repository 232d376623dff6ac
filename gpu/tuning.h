// Tuning numbers of the GPU kernel and its launches, in one place.
#ifndef ORNITH_GPU_TUNING_H
#define ORNITH_GPU_TUNING_H

#include <cstdint>

namespace ornith {

// The middle round, counted back from the last, whose cTe3 indices the
// kernel forms with a mask (x & 0xff) rather than a byte permutation (the
// same values, one instruction more per lookup): with CUDA 11.8's ptxas for sm_52 that schedule fits the ECB
// AES-256 instance into 32 registers instead of 40 (4 thread blocks of 512
// per SM instead of 3), and no other instance needs more. Register counts
// move with any edit of the rounds; bench/device_cost.py shows them.
constexpr int kMaskedRoundBeforeLast = 4;
static_assert(kMaskedRoundBeforeLast >= 1 && kMaskedRoundBeforeLast <= 8,
              "a middle round of every key size (rounds 2..Nr-1)");

// Threads per thread block for every ECB and CTR launch.
constexpr unsigned kThreadsPerBlock = 512;

// The kernel indexes its blocks with 32-bit thread numbers, so a grid must
// have fewer than 2^32 threads. This is the largest grid that does.
constexpr unsigned kMaxGridBlocks =
    static_cast<unsigned>((std::uint64_t{1} << 32) / kThreadsPerBlock - 1);

static_assert(std::uint64_t{kMaxGridBlocks} * kThreadsPerBlock <
                  (std::uint64_t{1} << 32),
              "grid must stay below 2^32 threads");

// grid_blocks gives the thread blocks for |n| 16-byte blocks: one thread per
// block up to 2^32 - 512 blocks; beyond that the largest grid, whose threads
// then take several blocks each through the kernel's grid-stride loop.
constexpr unsigned grid_blocks(unsigned long n) {
  unsigned long g = n / kThreadsPerBlock + (n % kThreadsPerBlock != 0);
  return g > kMaxGridBlocks ? kMaxGridBlocks : static_cast<unsigned>(g);
}

static_assert(grid_blocks(0) == 0 && grid_blocks(1) == 1 &&
                  grid_blocks(512) == 1 && grid_blocks(513) == 2,
              "one thread per block");
static_assert(grid_blocks((1ul << 32) - 512) == kMaxGridBlocks &&
                  grid_blocks((1ul << 32) - 511) == kMaxGridBlocks &&
                  grid_blocks(1ul << 32) == kMaxGridBlocks &&
                  grid_blocks(1ul << 36) == kMaxGridBlocks &&
                  grid_blocks(~0ul) == kMaxGridBlocks,
              "large counts use the largest grid");

}  // namespace ornith

#endif
