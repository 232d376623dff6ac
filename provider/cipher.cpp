// The six ciphers' functions (provider-cipher(7)), the part they share. A
// context keeps EVP's semantics exactly as the default provider does: any
// update sizes, CTR's key stream continuing at its byte position, ECB's
// buffering of partial blocks and its padding. Each run of bytes goes to
// one of two strategies: the CPU's (cpu_path.h, the private copy's default
// provider; it also holds CTR's stream position) or the device's
// (gpu_path.h), which takes runs of at least the GPU threshold that start on
// a block boundary, after which the CPU's position is set forward by the
// blocks it did. A failed device run is redone on the CPU from the first
// byte the device did not write (or, with gpu-fallback off, is an error).
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "gpu_path.h"
#include "provider.h"
#include "tuning.h"

#include "ornith/cpu/ctr.h"

namespace ornith_provider {
namespace {

using ornith::Mode;
constexpr size_t kBlock = ornith::kBlockBytes;
// The most bytes EVP hands a call (its lengths are int).
constexpr size_t kMaxCpuUpdate = size_t{0x7FFFFFFF};

constexpr const char *kThresholdParam = "gpu-threshold";
constexpr const char *kFallbackParam = "gpu-fallback";
constexpr const char *kKernelParam = "gpu-kernel";

struct Context {
  Provider *prov = nullptr;
  const Algorithm *alg = nullptr;
  CpuContext cpu;
  bool enc = true, key_set = false;
  unsigned char key[32] = {};
  unsigned char oiv[kBlock] = {};  // CTR: the IV as last set
  // ECB: the partial block held back, padding on or off, and "num", which
  // ECB keeps for EVP's sake only.
  unsigned char buf[kBlock] = {};
  size_t bufsz = 0;
  unsigned pad = 1, ecb_num = 0;
  Settings settings;
  std::unique_ptr<GpuPath> gpu;  // made at the first run through the device
  Tally tally;

  Context(Provider *p, const Algorithm *a) : prov(p), alg(a), settings(p->settings) {
    prov->counters.enlist(&tally);
  }
  ~Context() {
    abandon(gpu);
    prov->counters.retire(&tally);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(buf, sizeof buf);
  }
  bool ctr() const { return alg->mode == Mode::kCtr; }
  size_t iv_len() const { return ctr() ? kBlock : 0; }
};

// Call: where one call's bytes ran. A call that used the device counts as
// a device call; one on the CPU alone counts with its reason.
struct Call {
  bool device = false;
  Count reason = kBelowThreshold;
};

void count_call(Context *c, const Call &call) {
  c->tally.add(call.device ? kDeviceCalls : call.reason, 1);
}

// OSSL_DISPATCH stores each function under this one type, and OpenSSL casts it back to the
// signature belonging to the function id. The compiler therefore can't catch a function whose
// signature doesn't match its id.
template <typename F>
void (*fn(F *f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

Context *make_context(Provider *prov, size_t index) {
  std::unique_ptr<Context> c(new (std::nothrow) Context(prov, &kAlgorithmTable[index]));
  if (!c) return nullptr;
  if (!c->cpu.make(&prov->cpu.cipher[index], c->alg->mode)) {
    raise_error(prov, kCpuCipherFailed, "context for %s", c->alg->cpu_name);
    return nullptr;
  }
  return c.release();
}

template <size_t Index>
void *newctx(void *provctx) {
  return make_context(static_cast<Provider *>(provctx), Index);
}

void freectx(void *vctx) { delete static_cast<Context *>(vctx); }

void *dupctx(void *vctx) {
  const Context *src = static_cast<const Context *>(vctx);
  std::unique_ptr<Context> c(new (std::nothrow) Context(src->prov, src->alg));
  if (!c) return nullptr;
  c->enc = src->enc;
  c->key_set = src->key_set;
  std::memcpy(c->key, src->key, sizeof c->key);
  std::memcpy(c->oiv, src->oiv, sizeof c->oiv);
  std::memcpy(c->buf, src->buf, sizeof c->buf);
  c->bufsz = src->bufsz;
  c->pad = src->pad;
  c->ecb_num = src->ecb_num;
  c->settings = src->settings;
  if (!c->cpu.copy_of(src->cpu)) {
    raise_error(src->prov, kCpuCipherFailed, "copy of the context");
    return nullptr;
  }
  return c.release();
}

// ---- the work: CPU and device ------------------------------------------------

// cpu_run passes |n| bytes through the CPU strategy.
bool cpu_run(Context *c, unsigned char *out, const unsigned char *in, size_t n) {
  if (!c->cpu.run(out, in, n)) {
    raise_error(c->prov, kCpuCipherFailed, "%s update", c->alg->cpu_name);
    return false;
  }
  c->tally.add(kCpuBytes, n);
  return true;
}

// route: where a run of |n| bytes goes: kDeviceCalls for the device, or the
// CPU's reason. Sets |*refused| when the reason is an error for a context
// whose device failures are errors (gpu-fallback off).
Count route(const Context *c, size_t n, bool *refused) {
  *refused = false;
  if (n < c->settings.gpu_threshold || n < kBlock) return kBelowThreshold;
  if (!c->enc && !c->ctr()) return kEcbDecrypt;
  Count r = kDeviceCalls;
  if (forked_after_use())
    r = kAfterFork;
  else if (c->prov->device.failed())
    r = kAfterFailure;
  else if (!c->prov->device.present())
    return kNoDevice;
  *refused = r != kDeviceCalls && !c->settings.gpu_fallback;
  return r;
}

// refuse raises the error of a run that |route| refused.
void refuse(const Context *c, Count reason) {
  if (reason == kAfterFork)
    raise_error(c->prov, kGpuFailure,
                "the process forked after it used the device, which a child cannot use "
                "(gpu-fallback is off)");
  else
    raise_error(c->prov, kGpuFailure, "the device failed earlier: %s (gpu-fallback is off)",
                c->prov->device.last_failure().c_str());
}

// device_tested makes sure the kernel passed its known-answer test on the
// device (run at its first use in the provider instance); throws GpuError
// with the test's failure otherwise.
void device_tested(Context *c) {
  Device &d = c->prov->device;
  const int k = kernel_index(c->settings.kernel);
  if (d.tested[k].load() > 0) return;
  std::lock_guard<std::mutex> lock(d.test_mutex);
  if (d.tested[k].load() == 0) {
    d.test_failure[k] = device_self_test(c->settings.kernel);
    d.tested[k].store(d.test_failure[k].empty() ? 1 : -1);
  }
  if (d.tested[k].load() < 0)
    throw GpuError(std::string("known-answer test of the ") + ornith::kernel_name(c->settings.kernel) +
                   " kernel: " + d.test_failure[k]);
}

// gpu_run encrypts |n| bytes, whole blocks, through the device; in CTR mode
// from |counter|. A failure is redone on the CPU from the first byte not
// written, the device turned off for the provider instance (or, with
// gpu-fallback off, raised as an error).
bool gpu_run(Context *c, Call &call, unsigned char *out, const unsigned char *in, size_t n,
             const unsigned char *counter) {
  std::string why;
  size_t done = 0;
  try {
    device_tested(c);
    if (!c->gpu) c->gpu.reset(new GpuPath(c->key, c->alg->key_bytes, c->settings.kernel, kPiece));
    c->gpu->run(c->alg->mode, counter, in, out, n);
    c->tally.add(kDeviceBytes, n);
    call.device = true;
    return true;
  } catch (const GpuError &e) {
    why = e.what();
    done = e.done();
  } catch (const std::exception &e) {
    why = e.what();
  }
  abandon(c->gpu);
  // The reason says "GPU failure" already.
  const char kPrefix[] = "GPU failure: ";
  if (why.compare(0, sizeof kPrefix - 1, kPrefix) == 0) why.erase(0, sizeof kPrefix - 1);
  c->prov->counters.add(kDeviceFailures, 1);
  c->prov->device.fail(why, c->settings.gpu_fallback);
  if (!c->settings.gpu_fallback) {
    raise_error(c->prov, kGpuFailure, "%s", why.c_str());
    return false;
  }
  if (done > 0) {
    c->tally.add(kDeviceBytes, done);
    call.device = true;
  }
  call.reason = kAfterFailure;
  if (c->ctr()) {
    unsigned char at[kBlock];
    std::memcpy(at, counter, kBlock);
    ctr128_inc_by(at, kBlock, done / kBlock);
    if (!c->cpu.init(nullptr, 0, at, true)) {
      raise_error(c->prov, kCpuCipherFailed, "counter block");
      return false;
    }
  }
  return cpu_run(c, out + done, in + done, n - done);
}

// ctr_run continues the key stream over |n| bytes.
bool ctr_run(Context *c, Call &call, unsigned char *out, const unsigned char *in, size_t n) {
  bool refused;
  const Count r = route(c, n, &refused);
  if (refused) {
    refuse(c, r);
    return false;
  }
  if (r != kDeviceCalls) {
    call.reason = r;
    return cpu_run(c, out, in, n);
  }
  // Up to the next block boundary on the CPU.
  unsigned used = 0;
  if (!c->cpu.num(&used)) {
    raise_error(c->prov, kCpuCipherFailed, "num");
    return false;
  }
  used %= kBlock;
  const size_t head = used == 0 ? 0 : std::min(n, kBlock - used);
  if (!cpu_run(c, out, in, head)) return false;
  out += head;
  in += head;
  n -= head;
  const size_t whole = n / kBlock * kBlock;
  if (whole > 0) {
    unsigned char counter[kBlock];
    if (!c->cpu.counter(counter)) {
      raise_error(c->prov, kCpuCipherFailed, "counter block");
      return false;
    }
    if (!gpu_run(c, call, out, in, whole, counter)) return false;
    // The position after the device's blocks: the counter set forward.
    ctr128_inc_by(counter, kBlock, whole / kBlock);
    if (!c->cpu.init(nullptr, 0, counter, true)) {
      raise_error(c->prov, kCpuCipherFailed, "counter block");
      return false;
    }
    out += whole;
    in += whole;
    n -= whole;
  }
  return cpu_run(c, out, in, n);
}

// ecb_blocks passes |n| bytes, whole blocks, in the context's direction.
bool ecb_blocks(Context *c, Call &call, unsigned char *out, const unsigned char *in, size_t n) {
  if (n == 0) return true;
  bool refused;
  const Count r = route(c, n, &refused);
  if (refused) {
    refuse(c, r);
    return false;
  }
  if (r == kDeviceCalls) return gpu_run(c, call, out, in, n, nullptr);
  call.reason = r;
  return cpu_run(c, out, in, n);
}

// ---- init --------------------------------------------------------------------

int set_ctx_params(void *vctx, const OSSL_PARAM params[]);

int init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv,
         size_t ivlen, const OSSL_PARAM params[], bool enc) {
  Context *c = static_cast<Context *>(vctx);
  if (key && keylen != c->alg->key_bytes) {
    raise_error(c->prov, kInvalidKeyLength, "%zu bytes given, %s needs %zu", keylen,
                c->alg->cpu_name, c->alg->key_bytes);
    return 0;
  }
  if (iv && c->ctr() && ivlen != kBlock) {
    raise_error(c->prov, kInvalidIvLength, "%zu bytes given, %s needs 16", ivlen,
                c->alg->cpu_name);
    return 0;
  }
  if (key) {
    // The device keeps its pipeline (streams, buffers, round keys) while
    // the key stays the same.
    if (!c->key_set || CRYPTO_memcmp(c->key, key, keylen) != 0) abandon(c->gpu);
    std::memcpy(c->key, key, keylen);
    c->key_set = true;
  }
  c->enc = enc;
  c->bufsz = 0;
  // The CPU's context is keyed again whenever it changes direction (ECB
  // decryption has its own key schedule). CTR runs one way.
  const unsigned char *cpu_iv = c->ctr() ? iv : nullptr;
  if (!c->cpu.init(c->key_set ? c->key : nullptr, c->alg->key_bytes, cpu_iv, c->ctr() || enc)) {
    raise_error(c->prov, kCpuCipherFailed, "%s init", c->alg->cpu_name);
    return 0;
  }
  if (cpu_iv) std::memcpy(c->oiv, iv, kBlock);
  return set_ctx_params(vctx, params);
}

int einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv,
          size_t ivlen, const OSSL_PARAM params[]) {
  return init(vctx, key, keylen, iv, ivlen, params, true);
}

int dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv,
          size_t ivlen, const OSSL_PARAM params[]) {
  return init(vctx, key, keylen, iv, ivlen, params, false);
}

// ---- update, final, cipher ---------------------------------------------------

bool have_key(const Context *c) {
  // Needed because init succeeds without a key.
  if (!c->key_set) raise_error(c->prov, kNoKeySet, "%s", c->alg->cpu_name);
  return c->key_set;
}

// |outsize| is the whole buffer given to the call, so |needed| must include what the call has
// already written.
bool room(const Context *c, size_t outsize, size_t needed) {
  if (outsize >= needed) return true;
  raise_error(c->prov, kOutputBufferTooSmall, "%zu bytes for %zu", outsize, needed);
  return false;
}

// ctr_slow: a CTR call that may use the device, or fails.
__attribute__((noinline)) int ctr_slow(Context *c, unsigned char *out, size_t *outl, size_t outsize,
                                       const unsigned char *in, size_t inl) {
  if (!have_key(c) || !room(c, outsize, inl)) return 0;
  Call call;
  if (!ctr_run(c, call, out, in, inl)) return 0;
  count_call(c, call);
  *outl = inl;
  return 1;
}

// ctr_update: CTR's update and EVP_Cipher. The common small update (below
// the threshold) is counted and handed to the CPU's update as it is, a
// tail call, so that the default provider's code runs as under EVP alone.
int ctr_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize,
               const unsigned char *in, size_t inl) {
  Context *c = static_cast<Context *>(vctx);
  if (inl >= c->settings.gpu_threshold || !c->key_set || outsize < inl || inl > kMaxCpuUpdate)
    return ctr_slow(c, out, outl, outsize, in, inl);
  c->tally.small.add(inl);
  return c->cpu.update(out, outl, outsize, in, inl);
}

// ecb_update: the block cipher's buffering. A decrypting context with
// padding holds its last whole block back until final, which unpads it.
int ecb_update(Context *c, unsigned char *out, size_t *outl, size_t outsize,
               const unsigned char *in, size_t inl) {
  if (!have_key(c)) return 0;
  Call call;
  size_t written = 0;
  if (c->bufsz != 0) {
    const size_t take = std::min(kBlock - c->bufsz, inl);
    std::memcpy(c->buf + c->bufsz, in, take);
    c->bufsz += take;
    in += take;
    inl -= take;
  }
  if (c->bufsz == kBlock && (c->enc || inl > 0 || !c->pad)) {
    if (!room(c, outsize, kBlock) || !ecb_blocks(c, call, out, c->buf, kBlock)) return 0;
    c->bufsz = 0;
    written = kBlock;
    out += kBlock;
  }
  size_t whole = inl / kBlock * kBlock;
  if (whole > 0 && !c->enc && c->pad && whole == inl) whole -= kBlock;
  if (whole > 0) {
    if (!room(c, outsize, written + whole) || !ecb_blocks(c, call, out, in, whole)) return 0;
    written += whole;
    in += whole;
    inl -= whole;
  }
  if (inl > 0) {
    std::memcpy(c->buf + c->bufsz, in, inl);
    c->bufsz += inl;
  }
  count_call(c, call);
  *outl = written;
  return 1;
}

int ecb_update_fn(void *vctx, unsigned char *out, size_t *outl, size_t outsize,
                  const unsigned char *in, size_t inl) {
  return ecb_update(static_cast<Context *>(vctx), out, outl, outsize, in, inl);
}

int ecb_final(Context *c, unsigned char *out, size_t *outl, size_t outsize) {
  if (!have_key(c)) return 0;
  Call call;
  if (c->enc) {
    if (c->pad) {
      const unsigned char n = static_cast<unsigned char>(kBlock - c->bufsz);
      std::memset(c->buf + c->bufsz, n, n);
      c->bufsz = kBlock;
    } else if (c->bufsz == 0) {
      *outl = 0;
      return 1;
    } else {
      raise_error(c->prov, kWrongFinalBlockLength, "%zu bytes left over without padding",
                  c->bufsz);
      return 0;
    }
    if (!room(c, outsize, kBlock) || !ecb_blocks(c, call, out, c->buf, kBlock)) return 0;
    count_call(c, call);
    c->bufsz = 0;
    *outl = kBlock;
    return 1;
  }
  if (c->bufsz != kBlock) {
    if (c->bufsz == 0 && !c->pad) {
      *outl = 0;
      return 1;
    }
    raise_error(c->prov, kWrongFinalBlockLength, "%zu bytes left over", c->bufsz);
    return 0;
  }
  if (!ecb_blocks(c, call, c->buf, c->buf, kBlock)) return 0;
  count_call(c, call);
  size_t n = kBlock;
  if (c->pad) {
    const unsigned pad = c->buf[kBlock - 1];
    bool good = pad >= 1 && pad <= kBlock;
    for (unsigned i = 0; good && i < pad; ++i) good = c->buf[kBlock - 1 - i] == pad;
    if (!good) {
      c->bufsz = 0;
      raise_error(c->prov, kBadDecrypt);
      return 0;
    }
    n -= pad;
  }
  if (!room(c, outsize, n)) return 0;
  std::memcpy(out, c->buf, n);
  c->bufsz = 0;
  *outl = n;
  return 1;
}

int final(void *vctx, unsigned char *out, size_t *outl, size_t outsize) {
  Context *c = static_cast<Context *>(vctx);
  if (c->ctr()) {
    *outl = 0;
    return 1;
  }
  return ecb_final(c, out, outl, outsize);
}

// ecb_cipher: EVP_Cipher's one call of ECB, without buffering or padding.
int ecb_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
               size_t inl) {
  Context *c = static_cast<Context *>(vctx);
  if (!have_key(c) || !room(c, outsize, inl)) return 0;
  if (inl % kBlock != 0) {
    raise_error(c->prov, kWrongFinalBlockLength, "%zu bytes: not whole blocks", inl);
    return 0;
  }
  Call call;
  if (!ecb_blocks(c, call, out, in, inl)) return 0;
  count_call(c, call);
  *outl = inl;
  return 1;
}

// ---- parameters ----------------------------------------------------------------

template <size_t Index>
int get_params(OSSL_PARAM params[]) {
  const Algorithm &a = kAlgorithmTable[Index];
  const bool ctr = a.mode == Mode::kCtr;
  OSSL_PARAM *p;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE)) &&
      !OSSL_PARAM_set_uint(p, ctr ? EVP_CIPH_CTR_MODE : EVP_CIPH_ECB_MODE))
    return 0;
  for (const char *flag : {OSSL_CIPHER_PARAM_AEAD, OSSL_CIPHER_PARAM_CUSTOM_IV,
                           OSSL_CIPHER_PARAM_CTS, OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK,
                           OSSL_CIPHER_PARAM_HAS_RAND_KEY})
    if ((p = OSSL_PARAM_locate(params, flag)) && !OSSL_PARAM_set_int(p, 0)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)) &&
      !OSSL_PARAM_set_size_t(p, a.key_bytes))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)) &&
      !OSSL_PARAM_set_size_t(p, ctr ? kBlock : 0))
    return 0;
  // A block size of 1 marks CTR as a stream cipher to EVP, with output as long as the input.
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_BLOCK_SIZE)) &&
      !OSSL_PARAM_set_size_t(p, ctr ? 1 : kBlock))
    return 0;
  return 1;
}

// Names and types only, so the data pointers are null. Keep the list in step with what get_params
// answers.
const OSSL_PARAM kGettableParams[] = {
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr),
    OSSL_PARAM_END};

const OSSL_PARAM *gettable_params(void *) { return kGettableParams; }

const OSSL_PARAM kGettableCtxParams[] = {
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_NUM, nullptr),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_IV, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_UPDATED_IV, nullptr, 0),
    OSSL_PARAM_size_t(kThresholdParam, nullptr),
    OSSL_PARAM_int(kFallbackParam, nullptr),
    OSSL_PARAM_utf8_ptr(kKernelParam, nullptr, 0),
    OSSL_PARAM_END};

const OSSL_PARAM *gettable_ctx_params(void *, void *) { return kGettableCtxParams; }

const OSSL_PARAM kSettableCtxParams[] = {
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_NUM, nullptr),
    OSSL_PARAM_size_t(kThresholdParam, nullptr),
    OSSL_PARAM_int(kFallbackParam, nullptr),
    OSSL_PARAM_utf8_string(kKernelParam, nullptr, 0),
    OSSL_PARAM_END};

const OSSL_PARAM *settable_ctx_params(void *, void *) { return kSettableCtxParams; }

// set_iv_param answers "iv" or "updated-iv" with |iv|, as a pointer or a copy.
bool set_iv_param(OSSL_PARAM *p, const unsigned char *iv, size_t len) {
  // The first call succeeds only if the caller asked for a pointer, the second if it supplied a
  // buffer. A pointer answer leads into the context and lasts no longer than it does.
  return OSSL_PARAM_set_octet_ptr(p, iv, len) || OSSL_PARAM_set_octet_string(p, iv, len);
}

// set_text answers a text parameter, as a copy or a pointer to |text|,
// which lives as long as the module.
bool set_text(OSSL_PARAM *p, const char *text) {
  return OSSL_PARAM_set_utf8_string(p, text) || OSSL_PARAM_set_utf8_ptr(p, text);
}

int get_ctx_params(void *vctx, OSSL_PARAM params[]) {
  Context *c = static_cast<Context *>(vctx);
  OSSL_PARAM *p;
  bool ok = true;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)))
    ok = ok && OSSL_PARAM_set_size_t(p, c->alg->key_bytes);
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)))
    ok = ok && OSSL_PARAM_set_size_t(p, c->iv_len());
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_PADDING)))
    ok = ok && OSSL_PARAM_set_uint(p, c->pad);
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_NUM))) {
    unsigned num = c->ecb_num;
    ok = ok && (!c->ctr() || c->cpu.num(&num)) && OSSL_PARAM_set_uint(p, num);
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IV)))
    ok = ok && set_iv_param(p, c->oiv, c->iv_len());
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_UPDATED_IV))) {
    unsigned char counter[kBlock] = {};
    if (c->ctr() && !c->cpu.counter(counter)) ok = false;
    // A copy: the CPU context's counter block is not ours to lend.
    ok = ok && OSSL_PARAM_set_octet_string(p, counter, c->iv_len());
  }
  if ((p = OSSL_PARAM_locate(params, kThresholdParam)))
    ok = ok && OSSL_PARAM_set_size_t(p, c->settings.gpu_threshold);
  if ((p = OSSL_PARAM_locate(params, kFallbackParam)))
    ok = ok && OSSL_PARAM_set_int(p, c->settings.gpu_fallback);
  if ((p = OSSL_PARAM_locate(params, kKernelParam)))
    ok = ok && set_text(p, ornith::kernel_name(c->settings.kernel));
  if (!ok) raise_error(c->prov, kBadParameter, "a parameter could not be returned");
  return ok;
}

int set_ctx_params(void *vctx, const OSSL_PARAM params[]) {
  Context *c = static_cast<Context *>(vctx);
  if (!params) return 1;
  const OSSL_PARAM *p;
  if ((p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_KEYLEN))) {
    size_t len = 0;
    if (!OSSL_PARAM_get_size_t(p, &len)) {
      raise_error(c->prov, kBadParameter, "keylen");
      return 0;
    }
    if (len != c->alg->key_bytes) {
      raise_error(c->prov, kInvalidKeyLength, "%zu bytes asked for, %s has %zu", len,
                  c->alg->cpu_name, c->alg->key_bytes);
      return 0;
    }
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_PADDING))) {
    unsigned pad = 0;
    if (!OSSL_PARAM_get_uint(p, &pad)) {
      raise_error(c->prov, kBadParameter, "padding");
      return 0;
    }
    c->pad = pad ? 1 : 0;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_NUM))) {
    unsigned num = 0;
    if (!OSSL_PARAM_get_uint(p, &num)) {
      raise_error(c->prov, kBadParameter, "num");
      return 0;
    }
    if (c->ctr()) {
      // As a uint parameter: EVP_CIPHER_CTX_set_num passes another type,
      // which OpenSSL 3.0's own ciphers refuse.
      if (!c->cpu.set_num(num)) {
        raise_error(c->prov, kBadParameter, "num %u", num);
        return 0;
      }
    } else {
      c->ecb_num = num;
    }
  }
  if ((p = OSSL_PARAM_locate_const(params, kThresholdParam)) &&
      !OSSL_PARAM_get_size_t(p, &c->settings.gpu_threshold)) {
    raise_error(c->prov, kBadParameter, "%s", kThresholdParam);
    return 0;
  }
  if ((p = OSSL_PARAM_locate_const(params, kFallbackParam))) {
    int on = 0;
    if (!OSSL_PARAM_get_int(p, &on)) {
      raise_error(c->prov, kBadParameter, "%s: an int, 1 or 0", kFallbackParam);
      return 0;
    }
    c->settings.gpu_fallback = on != 0;
  }
  if ((p = OSSL_PARAM_locate_const(params, kKernelParam))) {
    const char *name = nullptr;
    ornith::Kernel k = c->settings.kernel;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || !ornith::parse_kernel(name, &k)) {
      raise_error(c->prov, kBadParameter, "%s: \"bitsliced\" or \"tables\", not \"%s\"",
                  kKernelParam, name ? name : "(not a text)");
      return 0;
    }
    if (k != c->settings.kernel) abandon(c->gpu);
    c->settings.kernel = k;
  }
  return 1;
}

// The dispatch table of algorithm Index, of CTR or of ECB.
template <size_t Index, bool Ctr>
const OSSL_DISPATCH kFunctions[] = {
    {OSSL_FUNC_CIPHER_NEWCTX, fn(newctx<Index>)},
    {OSSL_FUNC_CIPHER_FREECTX, fn(freectx)},
    {OSSL_FUNC_CIPHER_DUPCTX, fn(dupctx)},
    {OSSL_FUNC_CIPHER_ENCRYPT_INIT, fn(einit)},
    {OSSL_FUNC_CIPHER_DECRYPT_INIT, fn(dinit)},
    {OSSL_FUNC_CIPHER_UPDATE, Ctr ? fn(ctr_update) : fn(ecb_update_fn)},
    {OSSL_FUNC_CIPHER_FINAL, fn(final)},
    {OSSL_FUNC_CIPHER_CIPHER, Ctr ? fn(ctr_update) : fn(ecb_cipher)},
    {OSSL_FUNC_CIPHER_GET_PARAMS, fn(get_params<Index>)},
    {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, fn(gettable_params)},
    {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, fn(get_ctx_params)},
    {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, fn(set_ctx_params)},
    {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, fn(gettable_ctx_params)},
    {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, fn(settable_ctx_params)},
    {0, nullptr}};

}  // namespace

const OSSL_DISPATCH *cipher_functions(size_t index) {
  static const OSSL_DISPATCH *const kTables[kAlgorithms][2] = {
      {kFunctions<0, false>, kFunctions<0, true>}, {kFunctions<1, false>, kFunctions<1, true>},
      {kFunctions<2, false>, kFunctions<2, true>}, {kFunctions<3, false>, kFunctions<3, true>},
      {kFunctions<4, false>, kFunctions<4, true>}, {kFunctions<5, false>, kFunctions<5, true>}};
  return kTables[index][kAlgorithmTable[index].mode == Mode::kCtr];
}

}  // namespace ornith_provider
