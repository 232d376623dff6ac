// The CPU strategy: the private libcrypto copy's default provider, its
// cipher implementations called directly through their dispatch functions
// (found with OSSL_PROVIDER_query_operation), not through a second EVP
// layer, so that a small update costs what it costs on the default
// provider. CpuContext is one of its cipher contexts; for CTR it holds the
// stream's position (counter block and the bytes used of its key-stream
// block).
//
// Failures: the functions return false and leave the error to the caller
// (the private copy's own error queue is not the caller's).
#ifndef ORNITH_PROVIDER_CPU_PATH_H
#define ORNITH_PROVIDER_CPU_PATH_H

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/provider.h>

#include <cstddef>

#include "algorithms.h"

namespace ornith_provider {

// CpuCipher: one algorithm's implementation in the default provider.
struct CpuCipher {
  void *provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn *newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn *freectx = nullptr;
  OSSL_FUNC_cipher_dupctx_fn *dupctx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn *einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn *dinit = nullptr;
  OSSL_FUNC_cipher_update_fn *update = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn *get_ctx_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn *set_ctx_params = nullptr;
};

// CpuCiphers: the default provider loaded into the private copy and its
// implementations of the table's algorithms.
struct CpuCiphers {
  OSSL_PROVIDER *provider = nullptr;
  CpuCipher cipher[kAlgorithms];
  // load finds them all; false (naming the first missing one in |*missing|)
  // if the default provider or one of them is not there.
  bool load(const char **missing);
  void unload();
};

// CpuContext: a context of one CpuCipher.
class CpuContext {
 public:
  CpuContext() = default;
  ~CpuContext();
  CpuContext(const CpuContext &) = delete;
  CpuContext &operator=(const CpuContext &) = delete;

  // make creates a context of |c| for |mode| (ECB: padding off, the
  // caller pads); copy_of duplicates |other|'s. False on failure.
  bool make(const CpuCipher *c, ornith::Mode mode);
  bool copy_of(const CpuContext &other);
  // init keys it (|key| may be null: the key kept) for |enc|, and in CTR
  // sets the counter block |iv| (may be null: kept) with nothing used of it.
  bool init(const unsigned char *key, size_t key_bytes, const unsigned char *iv, bool enc);
  // run passes |n| bytes through it (any size in CTR, whole blocks in ECB):
  // one call of the default provider's update, inline, for all but the
  // largest runs.
  bool run(unsigned char *out, const unsigned char *in, size_t n) {
    if (n > kMaxUpdate) return run_pieces(out, in, n);
    size_t len = 0;
    return c_->update(ctx_, out, &len, n, in, n) && len == n;
  }
  // update is the default provider's update itself, for a caller that
  // checked its arguments and hands the call on as it is (a tail call: the
  // default's code then runs at the stack depth it has under EVP alone).
  int update(unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t n) {
    return c_->update(ctx_, out, outl, outsize, in, n);
  }
  // CTR's position: the counter block of the next key-stream block, and the
  // bytes used of the current one.
  bool counter(unsigned char out[16]) const;
  bool num(unsigned *out) const;
  bool set_num(unsigned num);

 private:
  // The most bytes one call of the default provider's update takes (EVP's
  // lengths are int).
  static constexpr size_t kMaxUpdate = size_t{0x7FFFFFF0};
  bool run_pieces(unsigned char *out, const unsigned char *in, size_t n);

  const CpuCipher *c_ = nullptr;
  void *ctx_ = nullptr;
};

}  // namespace ornith_provider

#endif
