// An update longer than EVP_UPDATE_MAX (about 2.2 GB, in place) equals the
// same data passed in smaller calls.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ornith/cpu/ctr.h"

// Encrypts the same 2147487735 bytes twice, once in a single call above EVP_UPDATE_MAX and once in
// pieces of 2^28 bytes, and compares the results. Both streams work in place, so the data is
// copied before the first call.
TEST(CpuCtrLarge, UpdateAboveEvpUpdateMax) {
  const unsigned long size = EVP_UPDATE_MAX + 4096 + 7;
  std::unique_ptr<unsigned char[]> one(new unsigned char[size]);
  std::unique_ptr<unsigned char[]> pieces(new unsigned char[size]);
  for (unsigned long i = 0; i < size; ++i)
    one[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  std::memcpy(pieces.get(), one.get(), size);

  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Adding 256 blocks wraps this counter to zero, so the carry through all 16 bytes is met early
  // in the data.
  const unsigned char ctr[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  CtrEncrypter whole(key, ctr, 3);
  ASSERT_EQ(whole.encrypt_update(one.get(), size, one.get()), 1);

  CtrDecrypter split(key, ctr, 3);
  const unsigned long piece = 1ul << 28;
  // Eight full pieces are followed by one of 4087 bytes.
  for (unsigned long at = 0; at < size; at += piece) {
    const unsigned long n = std::min(piece, size - at);
    ASSERT_EQ(split.decrypt_update(pieces.get() + at, n, pieces.get() + at), 1);
  }
  EXPECT_EQ(std::memcmp(one.get(), pieces.get(), size), 0);
}
