// Published test vectors: FIPS-197 Appendices A.1, B and C, NIST SP 800-38A
// Appendix F.1 (ECB) and F.5 (CTR).
#ifndef ORNITH_TESTS_VECTORS_H
#define ORNITH_TESTS_VECTORS_H

namespace vectors {

// Holds test cases as hex strings, which a test must turn into bytes before use, and one key
// expansion as ready-made 32-bit words. Single-block cases carry their own plaintext, while the
// longer ones give a key and a ciphertext and share one plaintext, with one starting counter for
// CTR. The data is inline constexpr, so several source files can include it without duplicate
// definitions.
struct Block {
  // The key's length selects the AES variant: 32, 48 or 64 digits make 16, 24 or 32 bytes, hence
  // 10, 12 or 14 rounds.
  const char *name, *key, *plaintext, *ciphertext;
};

// One-block examples: FIPS-197 B, C.1, C.2, C.3.
inline constexpr Block kFips197[] = {
    {"FIPS-197 B", "2b7e151628aed2a6abf7158809cf4f3c",
     "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS-197 C.2", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS-197 C.3",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

// Adjacent literals join into 128 digits, which is 64 bytes or four whole blocks, so no padding is
// needed and each ciphertext paired with it is 128 digits too.
inline constexpr const char *kSp800Plaintext =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";

// The last byte is 0xff, so the second block already needs a carry: fcfdfeff becomes fcfdff00.
// Code that drops the carry gets only the first block right.
inline constexpr const char *kSp800Counter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// Also the key of the FIPS-197 B case; its bytes read big-endian are the first four words of
// kFips197A1.
inline constexpr const char *kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
inline constexpr const char *kKey192 =
    "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
inline constexpr const char *kKey256 =
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// FIPS-197 Appendix A.1: the expansion of kKey128, w[0..43].
inline constexpr unsigned kFips197A1[44] = {
    0x2b7e1516, 0x28aed2a6, 0xabf71588, 0x09cf4f3c, 0xa0fafe17, 0x88542cb1,
    0x23a33939, 0x2a6c7605, 0xf2c295f2, 0x7a96b943, 0x5935807a, 0x7359f67f,
    0x3d80477d, 0x4716fe3e, 0x1e237e44, 0x6d7a883b, 0xef44a541, 0xa8525b7f,
    0xb671253b, 0xdb0bad00, 0xd4d1c6f8, 0x7c839d87, 0xcaf2b8bc, 0x11f915bc,
    0x6d88a37a, 0x110b3efd, 0xdbf98641, 0xca0093fd, 0x4e54f70e, 0x5f5fc9f3,
    0x84a64fb2, 0x4ea6dc4f, 0xead27321, 0xb58dbad2, 0x312bf560, 0x7f8d292f,
    0xac7766f3, 0x19fadc21, 0x28d12941, 0x575c006e, 0xd014f9a8, 0xc9ee2589,
    0xe13f0cc8, 0xb6630ca6};

struct Message {
  // A CTR pair serves both directions because encrypting and decrypting XOR the same key stream.
  const char *name, *key, *ciphertext;
};

// SP 800-38A F.1.1, F.1.3, F.1.5 (ECB) over kSp800Plaintext.
inline constexpr Message kEcb[] = {
    {"F.1.1 ECB-AES128", kKey128,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"F.1.3 ECB-AES192", kKey192,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {"F.1.5 ECB-AES256", kKey256,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
};

// SP 800-38A F.5.1, F.5.3, F.5.5 (CTR) over kSp800Plaintext from
// kSp800Counter; F.5.2, F.5.4, F.5.6 are the same pairs decrypted.
inline constexpr Message kCtr[] = {
    {"F.5.1/F.5.2 CTR-AES128", kKey128,
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"F.5.3/F.5.4 CTR-AES192", kKey192,
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {"F.5.5/F.5.6 CTR-AES256", kKey256,
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

}  // namespace vectors

#endif
