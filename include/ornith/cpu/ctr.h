// AES-128-CTR on the CPU as a stream that can start at any byte offset of
// the key stream, on OpenSSL's EVP cipher "AES-128-CTR".
#ifndef ORNITH_CPU_CTR_H
#define ORNITH_CPU_CTR_H

#include <cstddef>

#include "ornith/export.h"

struct evp_cipher_ctx_st;
struct evp_cipher_st;

// CTR_BLOCK_SIZE is the AES block size in bytes, 16.
ORNITH_EXPORT extern const std::size_t CTR_BLOCK_SIZE;
// EVP_UPDATE_MAX is the largest piece (2,147,483,632 bytes, 0x7FFFFFF0) that
// one update hands to OpenSSL; longer updates are split into such pieces.
ORNITH_EXPORT extern const std::size_t EVP_UPDATE_MAX;

// CtrEncrypter encrypts with AES-128-CTR: key-stream block b is the
// encryption of (counter + b) mod 2^128, the counter block read as a
// big-endian integer, as in NIST SP 800-38A.
//
// Threads: an object is used by one thread at a time; separate objects are
// independent and may run on different threads at once. The stream position
// lives in the object, so updates on one object from two threads at once are
// a data race: both may take the same stretch of key stream (which reveals
// the XOR of their two inputs) and the position afterwards is undefined.
// Callers that share an object serialise its updates themselves; each then
// gets the next stretch of key stream in the order the lock grants.
//
// Key material: the key schedule lives in the OpenSSL cipher context, which
// OpenSSL wipes when the destructor frees it (EVP_CIPHER_CTX_free). The
// object keeps no copy of the key or counter block of its own.
class ORNITH_EXPORT CtrEncrypter {
 public:
  // CtrEncrypter::CtrEncrypter keys the stream with the 16-byte |key| and the
  // 16-byte initial |counter| block (both read only here, host memory) and
  // positions it at key-stream byte |offset|: the first byte passed to
  // encrypt_update meets key-stream byte |offset|. Costs the same for every
  // offset. Throws std::runtime_error with a fixed message naming the OpenSSL
  // call that failed ("CtrEncrypter EVP_CIPHER_CTX_new fail",
  // "CtrEncrypter EVP_CIPHER_fetch fail", "CtrEncrypter EVP_EncryptInit_ex2
  // fail", "CtrEncrypter EVP_EncryptUpdate used bytes fail"), having released
  // what it obtained. A null |key| throws the EVP_EncryptInit_ex2 message, at
  // every offset.
  CtrEncrypter(const unsigned char *key, const unsigned char *counter,
               unsigned long offset);
  ~CtrEncrypter();

  CtrEncrypter(const CtrEncrypter &) = delete;
  CtrEncrypter &operator=(const CtrEncrypter &) = delete;

  // encrypt_update encrypts |length| bytes from |in| to |out| (host memory;
  // the same buffer, or disjoint ones; any alignment) and advances the stream
  // by |length|. |in| is only written when it is also |out|. Any length
  // goes in one call. Returns 1 on success. Returns 0, writing nothing and
  // leaving the stream where it was, if |in| and |out| overlap without being
  // equal. Returns 0 if OpenSSL fails; the stream's position is then
  // undefined. Length 0 returns 1 and touches neither pointer.
  int encrypt_update(unsigned char *in, unsigned long length,
                     unsigned char *out);

 private:
  evp_cipher_ctx_st *ctx_;
  evp_cipher_st *cipher_;
};

// CtrDecrypter is CtrEncrypter in OpenSSL's decrypt direction, with messages
// starting "CtrDecrypter" and "EVP_DecryptInit_ex2" / "EVP_DecryptUpdate" in
// place of the encrypt calls. Its output equals CtrEncrypter's.
class ORNITH_EXPORT CtrDecrypter {
 public:
  CtrDecrypter(const unsigned char *key, const unsigned char *counter,
               unsigned long offset);
  ~CtrDecrypter();

  CtrDecrypter(const CtrDecrypter &) = delete;
  CtrDecrypter &operator=(const CtrDecrypter &) = delete;

  // decrypt_update is encrypt_update in the decrypt direction.
  int decrypt_update(unsigned char *in, unsigned long length,
                     unsigned char *out);

 private:
  evp_cipher_ctx_st *ctx_;
  evp_cipher_st *cipher_;
};

// ctr128_inc_by adds |count| to the |n|-byte big-endian |counter| (first byte
// most significant), modulo 2^(8n), reading and rewriting all n bytes. Exact
// for every count and every length; the carry out of the first byte is
// dropped without report. n = 0 touches no memory.
ORNITH_EXPORT void ctr128_inc_by(unsigned char *counter, unsigned long n,
                                 unsigned long count);

#endif
