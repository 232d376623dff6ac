// The CPU AES-128 block cipher on OpenSSL's low-level AES functions.
#include "ornith/cpu/aes.h"

// The low-level AES interface is deprecated in OpenSSL 3 but still there.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include <cstddef>

namespace {

static_assert(sizeof(AES) == sizeof(AES_KEY), "AES is an AES_KEY");
static_assert(alignof(AES) == alignof(AES_KEY), "AES is an AES_KEY");

// The object is handed to OpenSSL as the key schedule it holds.
AES_KEY *schedule(AES *aes) { return reinterpret_cast<AES_KEY *>(aes); }
const AES_KEY *schedule(const AES *aes) {
  return reinterpret_cast<const AES_KEY *>(aes);
}

}  // namespace

AES::AES(const __m128i &key) { set_key(key); }

void AES::set_key(const __m128i &key) {
  AES_set_encrypt_key(reinterpret_cast<const unsigned char *>(&key), 128,
                      schedule(this));
}

void AES::ecb_enc_block(const __m128i &in, __m128i &out) const {
  AES_encrypt(reinterpret_cast<const unsigned char *>(&in),
              reinterpret_cast<unsigned char *>(&out), schedule(this));
}

__m128i AES::ecb_enc_block(const __m128i &in) const {
  __m128i out;  // __m128i is 16-byte aligned
  ecb_enc_block(in, out);
  return out;
}

void AES::ecb_enc_blocks(const __m128i *in, unsigned long n,
                         __m128i *out) const {
  for (unsigned long i = 0; i < n; ++i) ecb_enc_block(in[i], out[i]);
}
