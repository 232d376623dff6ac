// The exported host AES tables.
#include <gtest/gtest.h>

#include <cstring>

#include "ornith/gpu/tables.h"

namespace {

// Pins a few table words to constants, then at all 256 indices ties Te1 to Te3 and Td1 to Td3 to
// Te0 and Td0 by rotation, and Td4 to Te4 as its inverse. rotr needs n from 1 to 31, since a shift
// by 32 is undefined.
unsigned rotr(unsigned w, int n) { return (w >> n) | (w << (32 - n)); }

TEST(Tables, KnownEntries) {
  EXPECT_EQ(Te0[0x00], 0xC66363A5u);
  // S[0x53] is 0xED, so the bytes are 2*ED = C1, ED, ED and 3*ED = 2C in GF(2^8).
  EXPECT_EQ(Te0[0x53], 0xC1EDED2Cu);
  EXPECT_EQ(Te4[0x53], 0xEDEDEDEDu);
  EXPECT_EQ(Td0[0x00], 0x51F4A750u);
  EXPECT_EQ(Td0[0x53], 0x4DE6BD46u);
  EXPECT_EQ(Td4[0xED], 0x53535353u);
  const unsigned char first[4] = {0xA5, 0x63, 0x63, 0xC6};
  EXPECT_EQ(std::memcmp(Te0, first, 4), 0) << "entries are stored little-endian";
}

TEST(Tables, RotationsAndInverse) {
  for (int x = 0; x < 256; ++x) {
    SCOPED_TRACE(x);
    EXPECT_EQ(Te1[x], rotr(Te0[x], 8));
    EXPECT_EQ(Te2[x], rotr(Te0[x], 16));
    EXPECT_EQ(Te3[x], rotr(Te0[x], 24));
    EXPECT_EQ(Td1[x], rotr(Td0[x], 8));
    EXPECT_EQ(Td2[x], rotr(Td0[x], 16));
    EXPECT_EQ(Td3[x], rotr(Td0[x], 24));
    EXPECT_EQ(Te4[x], __builtin_bswap32(Te4[x]));
    EXPECT_EQ(Td4[x], __builtin_bswap32(Td4[x]));
    EXPECT_EQ(Td4[Te4[x] & 0xff] & 0xff, static_cast<unsigned>(x)) << "Si[S[x]] = x";
  }
}

}  // namespace
