// The CPU strategy (cpu_path.h).
#include "cpu_path.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstring>

namespace ornith_provider {
namespace {

// first_name_is: whether |names| ("A:B:...") starts with the name |name|.
bool first_name_is(const char *names, const char *name) {
  const size_t n = std::strlen(name);
  // names[n] is read only after n characters matched, so a shorter |names| is not overrun. For the
  // name "AES-128-CTR", a list "AES-128-CTR:X" matches at the colon, while "AES-128-CTR-X" fails
  // at the dash.
  return std::strncmp(names, name, n) == 0 && (names[n] == 0 || names[n] == ':');
}

template <typename F>
void take(F **slot, const OSSL_DISPATCH *d) {
  *slot = reinterpret_cast<F *>(d->function);
}

bool fill(CpuCipher *c, void *provctx, const OSSL_DISPATCH *d) {
  c->provctx = provctx;
  for (; d->function_id != 0; ++d) switch (d->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX: take(&c->newctx, d); break;
      case OSSL_FUNC_CIPHER_FREECTX: take(&c->freectx, d); break;
      case OSSL_FUNC_CIPHER_DUPCTX: take(&c->dupctx, d); break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT: take(&c->einit, d); break;
      case OSSL_FUNC_CIPHER_DECRYPT_INIT: take(&c->dinit, d); break;
      case OSSL_FUNC_CIPHER_UPDATE: take(&c->update, d); break;
      case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: take(&c->get_ctx_params, d); break;
      case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: take(&c->set_ctx_params, d); break;
      default: break;
    }
  // CpuContext calls these pointers without testing them, so an implementation that lacks one is
  // refused here.
  return c->newctx && c->freectx && c->dupctx && c->einit && c->dinit && c->update &&
         c->get_ctx_params && c->set_ctx_params;
}

}  // namespace

bool CpuCiphers::load(const char **missing) {
  *missing = "the default provider";
  provider = OSSL_PROVIDER_load(nullptr, "default");
  if (!provider) return false;
  int no_cache = 0;
  const OSSL_ALGORITHM *algs = OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &no_cache);
  void *provctx = OSSL_PROVIDER_get0_provider_ctx(provider);
  for (size_t i = 0; i < kAlgorithms; ++i) {
    *missing = kAlgorithmTable[i].cpu_name;
    const OSSL_ALGORITHM *a = algs;
    while (a && a->algorithm_names && !first_name_is(a->algorithm_names, kAlgorithmTable[i].cpu_name)) ++a;
    // A null table, a table that ends without the name and an incomplete implementation all end
    // the load here, with |*missing| already set to the name. The provider stays loaded until
    // unload.
    if (!a || !a->algorithm_names || !fill(&cipher[i], provctx, a->implementation)) return false;
  }
  // The default provider's table is static: nothing to give back.
  OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algs);
  *missing = nullptr;
  return true;
}

void CpuCiphers::unload() {
  if (provider) OSSL_PROVIDER_unload(provider);
  provider = nullptr;
}

CpuContext::~CpuContext() {
  // ctx_ is null if make or copy_of failed or was never called.
  if (ctx_) c_->freectx(ctx_);  // the default provider wipes its key schedule
}

bool CpuContext::make(const CpuCipher *c, ornith::Mode mode) {
  // The old ctx_ is overwritten, not freed, so make and copy_of are for a context that holds none
  // yet.
  c_ = c;
  ctx_ = c->newctx(c->provctx);
  if (!ctx_) return false;
  // CTR is a stream mode and has no padding to turn off.
  if (mode == ornith::Mode::kCtr) return true;
  unsigned pad = 0;
  const OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &pad), OSSL_PARAM_END};
  return c->set_ctx_params(ctx_, p);
}

bool CpuContext::copy_of(const CpuContext &other) {
  c_ = other.c_;
  ctx_ = c_->dupctx(other.ctx_);
  return ctx_ != nullptr;
}

bool CpuContext::init(const unsigned char *key, size_t key_bytes, const unsigned char *iv, bool enc) {
  // A null key or iv goes with length 0, so the provider sees no new value and keeps the one it
  // has.
  return (enc ? c_->einit : c_->dinit)(ctx_, key, key ? key_bytes : 0, iv, iv ? 16 : 0, nullptr);
}

bool CpuContext::run_pieces(unsigned char *out, const unsigned char *in, size_t n) {
  while (n > 0) {
    // kMaxUpdate is a multiple of 16, so cutting there keeps ECB pieces in whole blocks. With n =
    // 0x80000000 the pieces are 0x7FFFFFF0 and 0x10 bytes.
    const size_t piece = n < kMaxUpdate ? n : kMaxUpdate;
    // No piece exceeds kMaxUpdate, so run calls update directly and does not come back here. On
    // failure the earlier pieces are already in |out| and the context has moved past them.
    if (!run(out, in, piece)) return false;
    out += piece;
    in += piece;
    n -= piece;
  }
  return true;
}

bool CpuContext::counter(unsigned char out[16]) const {
  OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_UPDATED_IV, out, 16),
                    OSSL_PARAM_END};
  // A provider may skip a parameter it does not know and still report success; the size shows that
  // all 16 bytes were filled in.
  return c_->get_ctx_params(ctx_, p) && p[0].return_size == 16;
}

bool CpuContext::num(unsigned *out) const {
  OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_NUM, out), OSSL_PARAM_END};
  return c_->get_ctx_params(ctx_, p);
}

bool CpuContext::set_num(unsigned num) {
  const OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_NUM, &num), OSSL_PARAM_END};
  return c_->set_ctx_params(ctx_, p);
}

}  // namespace ornith_provider
