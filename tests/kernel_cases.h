// The block kernel's cases, one table for its executors without a GPU: the
// emulated device (gpu_kernel_test) and the PTX interpreter on the shipped
// image (ptx_harness_test). Each executor runs every case as a test of its
// own and checks the output against OpenSSL and the thread that stored each
// block against the grid-stride rule.
#ifndef ORNITH_TESTS_KERNEL_CASES_H
#define ORNITH_TESTS_KERNEL_CASES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support.h"
#include "tuning.h"

namespace test {

struct KernelCase {
  unsigned index;  // position in the table, for the case's own random data
  std::size_t key_bytes;
  bool ctr, in_place;
  unsigned long blocks;         // 16-byte blocks the kernel is given
  unsigned long buffer_blocks;  // the buffers' size; the rest stays untouched
  unsigned grid, threads;       // the launch; 0, 0: the library's for |blocks|

  unsigned grid_size() const { return grid ? grid : ornith::grid_blocks(blocks); }
  unsigned block_size() const { return threads ? threads : ornith::kThreadsPerBlock; }
};

// kernel_cases: every key size and mode, in place and not, on the library's
// launch; then the grid's edges: 513 blocks on two thread blocks of 512 (the
// second with one busy thread), five blocks on two threads (the grid-stride
// loop), and no block at all.
inline std::vector<KernelCase> kernel_cases() {
  std::vector<KernelCase> cases;
  for (std::size_t key : {16, 24, 32})
    for (bool ctr : {false, true}) {
      for (bool in_place : {false, true})
        cases.push_back({0, key, ctr, in_place, 301, 304, 0, 0});
      cases.push_back({0, key, ctr, false, 513, 600, 2, 512});
      cases.push_back({0, key, ctr, false, 5, 5, 1, 2});
      cases.push_back({0, key, ctr, false, 0, 5, 1, 512});
    }
  for (unsigned i = 0; i < cases.size(); ++i) cases[i].index = i;
  return cases;
}

// The test name of a case, such as AES192_CTR_InPlace_301_blocks.
inline std::string kernel_case_name(const ::testing::TestParamInfo<KernelCase> &info) {
  const KernelCase &c = info.param;
  std::string name = "AES" + std::to_string(c.key_bytes * 8) + (c.ctr ? "_CTR" : "_ECB") +
                     (c.in_place ? "_InPlace_" : "_") + std::to_string(c.blocks) + "_blocks";
  if (c.grid) name += "_on_" + std::to_string(c.grid) + "x" + std::to_string(c.threads);
  return name;
}

// A case's inputs, from the seeded generator.
struct KernelInput {
  Bytes key, counter, data;  // data: buffer_blocks blocks

  explicit KernelInput(const KernelCase &c) {
    std::mt19937_64 rng(seed() + c.index);
    key = random_bytes(rng, c.key_bytes);
    counter = random_bytes(rng, 16);
    data = random_bytes(rng, 16 * c.buffer_blocks);
  }

  // The output buffer the kernel must leave: its first |blocks| blocks
  // encrypted as OpenSSL does, the rest as it was (the input in place,
  // otherwise 0xAA bytes).
  Bytes expected(const KernelCase &c) const {
    Bytes out = c.in_place ? data : Bytes(data.size(), 0xAA);
    if (c.blocks == 0) return out;
    const Bytes head(data.begin(), data.begin() + 16 * c.blocks);
    const Bytes done = evp(evp_name(c.key_bytes, c.ctr), key, c.ctr ? counter : Bytes{}, head);
    std::copy(done.begin(), done.end(), out.begin());
    return out;
  }
};

// (thread block, thread) of a kernel thread.
using KernelThread = std::pair<unsigned, unsigned>;

// The thread that must store block |i|: thread t = i mod (grid x threads)
// of the grid, in thread block t / threads.
inline KernelThread expected_owner(const KernelCase &c, unsigned long i) {
  const unsigned long t = i % (std::uint64_t{c.grid_size()} * c.block_size());
  return {static_cast<unsigned>(t / c.block_size()), static_cast<unsigned>(t % c.block_size())};
}

// check_owners compares, block by block, the thread that stored each of the
// case's blocks with the expected one.
inline void check_owners(const KernelCase &c, const std::vector<KernelThread> &owners) {
  ASSERT_EQ(owners.size(), c.blocks);
  for (unsigned long i = 0; i < c.blocks; ++i)
    EXPECT_EQ(owners[i], expected_owner(c, i)) << "block " << i;
}

}  // namespace test

#endif
