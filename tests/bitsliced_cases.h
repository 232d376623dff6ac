// The bitsliced kernel's table of cases, which its tests run through each
// way of calling it (tests/model/bitsliced_test.cpp: its entry points and
// DeviceCipher, on the emulated device and the GPU model;
// tests/ptx/bitsliced_ptx_test.cpp: its PTX in the harness): each key size,
// ECB and CTR, one block, partial batches of a thread (32 blocks) and of a
// warp (1024), several batches and thread blocks (2048), counters whose low
// 32, 64 and 128 bits carry inside a batch, random counters.
#ifndef ORNITH_TESTS_BITSLICED_CASES_H
#define ORNITH_TESTS_BITSLICED_CASES_H

#include <random>
#include <string>

#include "modes.h"
#include "reference.h"
#include "seeded.h"

namespace test::bitsliced {

// How a case's counter block starts: random, or with its low 32, 64 or all
// 128 bits a few blocks short of carrying.
enum class Start { kRandom, kCarry32, kCarry64, kCarry128 };

struct Case {
  size_t key_bytes;
  ornith::Mode mode;
  size_t blocks;
  Start start;
};

inline std::string name(const Case &c) {
  static const char *const starts[] = {"random", "carry32", "carry64", "carry128"};
  return std::to_string(8 * c.key_bytes) + (c.mode == ornith::Mode::kCtr ? "-ctr " : "-ecb ") +
         std::to_string(c.blocks) + " blocks, counter " + starts[static_cast<int>(c.start)];
}

// 32 blocks a thread, 1024 a warp, 2048 a thread block (bitsliced/tuning.h).
constexpr auto kEcb = ornith::Mode::kEcb;
constexpr auto kCtr = ornith::Mode::kCtr;
inline const Case kCases[] = {
    {16, kEcb, 1, Start::kRandom},     {24, kEcb, 33, Start::kRandom},
    {32, kEcb, 1000, Start::kRandom},  {16, kEcb, 2100, Start::kRandom},
    {24, kEcb, 2049, Start::kRandom},  {16, kCtr, 1, Start::kRandom},
    {24, kCtr, 31, Start::kCarry32},   {32, kCtr, 1025, Start::kRandom},
    {16, kCtr, 1000, Start::kCarry32}, {24, kCtr, 700, Start::kCarry64},
    {32, kCtr, 64, Start::kCarry64},   {32, kCtr, 300, Start::kCarry128},
    {16, kCtr, 2100, Start::kCarry128}, {24, kCtr, 2048, Start::kCarry64},
};

// A case's inputs, drawn from |rng|, and OpenSSL's output for them.
struct Inputs {
  test::Bytes key, counter, data;
};
inline Inputs inputs_for(const Case &c, std::mt19937_64 &rng) {
  Inputs in;
  in.key = test::random_bytes(rng, c.key_bytes);
  in.counter = test::random_bytes(rng, 16);
  const size_t ones = c.start == Start::kCarry32   ? 4
                      : c.start == Start::kCarry64 ? 8
                      : c.start == Start::kCarry128 ? 16
                                                    : 0;
  for (size_t i = 16 - ones; i < 16; ++i) in.counter[i] = 0xff;
  if (ones) in.counter[15] = static_cast<unsigned char>(0xff - rng() % 40);  // carries 1 to 40 blocks in
  in.data = test::random_bytes(rng, 16 * c.blocks);
  return in;
}
inline test::Bytes expected(const Case &c, const Inputs &in) {
  const bool ctr = c.mode == kCtr;
  return test::evp(test::evp_name(c.key_bytes, ctr), in.key, ctr ? in.counter : test::Bytes(), in.data);
}

}  // namespace test::bitsliced

#endif  // ORNITH_TESTS_BITSLICED_CASES_H
