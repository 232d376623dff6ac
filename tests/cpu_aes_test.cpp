// The CPU AES-128 block class.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ornith/cpu/aes.h"
#include "support.h"
#include "vectors.h"

namespace {

using test::Bytes;
using test::hex;

// Checks the AES-128 block class against published vectors and then against OpenSSL on random
// data. load and bytes convert between byte vectors and __m128i with unaligned access, since a
// vector's storage need not be 16-byte aligned. The single-block calls and ecb_enc_blocks are
// compared with the same expected bytes, both in place and into a separate output.
__m128i load(const Bytes &b, size_t at = 0) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.data() + at));
}
Bytes bytes(const __m128i &v) {
  Bytes out(16);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out.data()), v);
  return out;
}

TEST(CpuAes, Fips197BAndC1) {
  for (int i : {0, 1}) {  // B and C.1 are the AES-128 examples
    const auto &v = vectors::kFips197[i];
    SCOPED_TRACE(v.name);
    const AES aes(load(hex(v.key)));
    const __m128i in = load(hex(v.plaintext));
    __m128i out;
    aes.ecb_enc_block(in, out);
    EXPECT_EQ(bytes(out), hex(v.ciphertext));
    EXPECT_EQ(bytes(aes.ecb_enc_block(in)), hex(v.ciphertext));
    __m128i inplace = in;
    aes.ecb_enc_block(inplace, inplace);
    EXPECT_EQ(bytes(inplace), hex(v.ciphertext));
  }
}

TEST(CpuAes, Sp800F11Blocks) {
  const AES aes(load(hex(vectors::kKey128)));
  const Bytes plain = hex(vectors::kSp800Plaintext);
  // Four blocks are encrypted; the fifth slot of out is a guard that must keep its 0xAA fill.
  alignas(16) __m128i in[5], out[5];
  std::memcpy(in, plain.data(), 64);
  std::memset(out, 0xAA, sizeof out);
  aes.ecb_enc_blocks(in, 4, out);
  EXPECT_EQ(Bytes(reinterpret_cast<unsigned char *>(out),
                  reinterpret_cast<unsigned char *>(out) + 64),
            hex(vectors::kEcb[0].ciphertext));
  EXPECT_EQ(bytes(out[4]), Bytes(16, 0xAA)) << "nothing past n blocks";
  // This replaces the plaintext in in with ciphertext, so it can be compared with out directly.
  aes.ecb_enc_blocks(in, 4, in);  // in place
  EXPECT_EQ(0, std::memcmp(in, out, 64));
  aes.ecb_enc_blocks(in, 0, out + 4);
  EXPECT_EQ(bytes(out[4]), Bytes(16, 0xAA)) << "n = 0 writes nothing";
}

TEST(CpuAes, RandomAgainstOpenSSLAndRekey) {
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  const Bytes k1 = test::random_bytes(rng, 16), k2 = test::random_bytes(rng, 16);
  Bytes data = test::random_bytes(rng, 16 * 100);
  std::memcpy(data.data() + 16, data.data(), 16);  // equal blocks
  alignas(16) __m128i in[100], out[100];
  std::memcpy(in, data.data(), data.size());
  AES aes(load(k1));
  // The copy is made before set_key, so it must go on encrypting under k1 after aes has moved to
  // k2.
  const AES copy = aes;
  aes.set_key(load(k2));
  const AES fresh(load(k2));
  // A rekeyed object must behave like one built with k2 from the start, which is why both are
  // checked against the same key.
  for (const auto &[cipher, key] : {std::pair<const AES *, Bytes>{&copy, k1},
                                    {&aes, k2}, {&fresh, k2}}) {
    cipher->ecb_enc_blocks(in, 100, out);
    const Bytes got(reinterpret_cast<unsigned char *>(out),
                    reinterpret_cast<unsigned char *>(out) + data.size());
    EXPECT_EQ(got, test::evp("AES-128-ECB", key, {}, data));
    EXPECT_EQ(0, std::memcmp(&out[0], &out[1], 16)) << "equal blocks, equal output";
    // Block by block, the single-block call must agree with the batch result.
    for (size_t i = 0; i < 100; ++i)
      EXPECT_EQ(bytes(cipher->ecb_enc_block(in[i])), bytes(out[i])) << i;
  }
}

}  // namespace
