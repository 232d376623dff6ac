// The CPU AES block cipher: AES-128 encryption of 16-byte blocks held in
// __m128i vectors, on OpenSSL's AES_set_encrypt_key and AES_encrypt. A
// vector's 16 bytes in memory order are the AES bytes in FIPS-197 order, so
// a plain unaligned load of 16 bytes gives a block or key as it should be.
//
// This class shares its name with the GPU key object in <ornith/gpu/aes.h>;
// include one of the two headers per translation unit.
//
// Key material: the object is its key schedule and owns nothing else, so it
// has no destructor and copies freely; nothing wipes it. The round keys stay
// in the storage of the object and of every copy after they end. A caller
// that needs them gone overwrites that storage itself, for example with
// OPENSSL_cleanse(&aes, sizeof aes) before the object goes.
#ifndef ORNITH_CPU_AES_H
#define ORNITH_CPU_AES_H

#include <immintrin.h>

#include "ornith/export.h"

class ORNITH_EXPORT AES {
 public:
  // AES::AES keys the object with the 128-bit |key|, as set_key does.
  explicit AES(const __m128i &key);

  // set_key replaces the key schedule with that of |key|.
  void set_key(const __m128i &key);

  // ecb_enc_block writes the encryption of |in| to |out| (which may be |in|).
  void ecb_enc_block(const __m128i &in, __m128i &out) const;
  // ecb_enc_block returns the encryption of |in|.
  __m128i ecb_enc_block(const __m128i &in) const;
  // ecb_enc_blocks encrypts the |n| blocks of |in| into |out|, one block at a
  // time in ascending order; |out| may equal |in|, otherwise they must not
  // overlap. n = 0 writes nothing.
  void ecb_enc_blocks(const __m128i *in, unsigned long n, __m128i *out) const;

 private:
  // The whole state: an OpenSSL AES_KEY (round keys and round count), laid
  // out as OpenSSL lays it out so that the object is passed as one (so the
  // fields are only used through that view, and marked unused in the GNU
  // form, which C++11 compilers take without complaint).
  __attribute__((unused)) unsigned int rd_key_[60];
  __attribute__((unused)) int rounds_;
};

#endif
