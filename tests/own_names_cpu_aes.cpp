// The library's CPU block class in the program of own_names_test.cpp, which
// has its own class AES and tables: FIPS-197 B and OpenSSL's AES-128-ECB on
// random blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ornith/cpu/aes.h"
#include "support.h"
#include "vectors.h"

namespace {

using test::Bytes;

__m128i load(const unsigned char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

TEST(OwnNamesCpuAes, BlocksMatchEvp) {
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  const auto &b = vectors::kFips197[0];
  const Bytes fips_key = test::hex(b.key);
  const AES fips(load(fips_key.data()));
  Bytes out(16);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out.data()),
                   fips.ecb_enc_block(load(test::hex(b.plaintext).data())));
  EXPECT_EQ(out, test::hex(b.ciphertext));
  for (int round = 0; round < 20; ++round) {
    const Bytes key = test::random_bytes(rng, 16), plain = test::random_bytes(rng, 64);
    const AES aes(load(key.data()));
    Bytes cipher(64);
    aes.ecb_enc_blocks(reinterpret_cast<const __m128i *>(plain.data()), 4,
                       reinterpret_cast<__m128i *>(cipher.data()));
    ASSERT_EQ(cipher, test::evp("AES-128-ECB", key, {}, plain)) << "round " << round;
  }
}

}  // namespace
