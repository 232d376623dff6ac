// The references of the tests and the fuzzers, without GoogleTest: OpenSSL
// EVP as the reference cipher and schoolbook big-endian addition for counter
// arithmetic.
#ifndef ORNITH_TESTS_REFERENCE_H
#define ORNITH_TESTS_REFERENCE_H

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

using Bytes = std::vector<unsigned char>;

// evp runs |in| through OpenSSL's |name| cipher ("AES-128-ECB",
// "AES-256-CTR", ...) without padding.
inline Bytes evp(const char *name, const Bytes &key, const Bytes &iv,
                 const Bytes &in) {
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n = 0, total = 0;
  bool ok = cipher && ctx &&
            EVP_EncryptInit_ex2(ctx, cipher, key.data(),
                                iv.empty() ? nullptr : iv.data(), nullptr) &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) &&
            EVP_EncryptUpdate(ctx, out.data(), &n, in.data(),
                              static_cast<int>(in.size()));
  total = n;
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + total, &n);
  total += n;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) throw std::runtime_error(std::string("EVP reference failed: ") + name);
  out.resize(static_cast<size_t>(total));
  return out;
}

inline const char *evp_name(size_t key_bytes, bool ctr) {
  switch (key_bytes) {
    case 16: return ctr ? "AES-128-CTR" : "AES-128-ECB";
    case 24: return ctr ? "AES-192-CTR" : "AES-192-ECB";
    default: return ctr ? "AES-256-CTR" : "AES-256-ECB";
  }
}

// add_be is the reference for counter arithmetic: the big-endian |block| (any
// length n) plus |count|, modulo 2^(8n), by schoolbook addition.
inline Bytes add_be(Bytes block, std::uint64_t count) {
  unsigned carry = 0;
  for (std::size_t i = block.size(); i-- > 0;) {
    const unsigned sum = block[i] + static_cast<unsigned>(count & 0xff) + carry;
    block[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
    count >>= 8;
  }
  return block;
}

}  // namespace test

#endif
