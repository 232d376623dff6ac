// Tuning numbers of the bitsliced kernel and its launches, in one place.
#ifndef ORNITH_BITSLICED_TUNING_H
#define ORNITH_BITSLICED_TUNING_H

#include <cstdint>

namespace ornith::bitsliced {

// Blocks per thread: one per lane of a 32-bit register. A thread keeps its
// blocks' 128 state bits in 128 registers, register 8b + k holding bit k of
// byte b of all its blocks. Fixed by the register width, not tunable.
constexpr unsigned kLanes = 32;
// Threads per warp, and so the blocks one warp encrypts per batch: lane L of
// warp w takes blocks 1024w + 32j + L (j = 0..31), so that each of the
// warp's 16-byte loads and stores covers 512 consecutive bytes.
constexpr unsigned kWarpThreads = 32;
constexpr unsigned kWarpBlocks = kLanes * kWarpThreads;

// A whole CTR batch's input is read in groups of this many blocks a lane,
// the next group before this one is XORed and written, so that its reads'
// latency is waited for about once a batch, not once a block. Four
// registers a block of a group in flight, beside the state's 128.
constexpr int kReadGroup = 8;
static_assert(kLanes % kReadGroup == 0, "whole groups");

// Threads per thread block. ptxas gives each thread 255 registers (the 128
// of the state and the S-box's), so an SM holds 256 threads: small thread
// blocks fill every SM sooner on short inputs. (bench/model/
// model_throughput.py counts on 4 of them an SM; a change shows there.)
constexpr unsigned kThreadsPerBlock = 64;
static_assert(kThreadsPerBlock % kWarpThreads == 0, "whole warps");
constexpr unsigned kBlocksPerThreadBlock = kThreadsPerBlock * kLanes;

// The bytes whose S-boxes are computed side by side: each gate of the circuit
// is then this many independent instructions in a row, which a warp issues
// back to back (the PTX keeps the source's order; ptxas schedules the
// machine code anyway).
constexpr int kSboxBytes = 16;

// The largest grid a launch uses; beyond it the threads take several batches
// each (the kernel's grid-stride loop).
constexpr unsigned kMaxGridBlocks = 1u << 20;

// grid_blocks gives the thread blocks for |n| 16-byte blocks.
constexpr unsigned grid_blocks(unsigned long n) {
  const unsigned long g = n / kBlocksPerThreadBlock + (n % kBlocksPerThreadBlock != 0);
  return g > kMaxGridBlocks ? kMaxGridBlocks : static_cast<unsigned>(g);
}
static_assert(grid_blocks(0) == 0 && grid_blocks(1) == 1 &&
                  grid_blocks(kBlocksPerThreadBlock) == 1 &&
                  grid_blocks(kBlocksPerThreadBlock + 1) == 2 &&
                  grid_blocks(~0ul) == kMaxGridBlocks,
              "one batch of 32 blocks per thread, up to the largest grid");

}  // namespace ornith::bitsliced

#endif  // ORNITH_BITSLICED_TUNING_H
