// The six ciphers' functions (provider-cipher(7)). A context keeps EVP's
// semantics exactly as the default provider does: any update sizes, CTR's
// key stream continuing at its byte position, ECB's buffering of partial
// blocks and its padding. Runs of at least the GPU threshold go through the
// device (GpuPath); the rest, ECB decryption and a process without a device
// run on the private copy's default provider. For CTR that copy's context
// holds the stream's position (counter block and the bytes used of its key
// stream block); the device takes only runs that start on a block boundary,
// after which the position is set forward by the blocks it did.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <new>

#include "gpu_path.h"
#include "provider.h"
#include "tuning.h"

#include "ornith/cpu/ctr.h"

namespace ornith_provider {
namespace {

// The state behind one EVP cipher context, owned by OpenSSL from newctx or dupctx until freectx.
// init fills it, update, final and cipher consume it. In CTR mode the position lives only in cpu,
// so each device run must write its end position back there. In ECB mode the position is buf and
// bufsz, and cpu merely transforms whole blocks.
struct Context {
  const Provider *prov = nullptr;
  const Algorithm *alg = nullptr;
  EVP_CIPHER_CTX *cpu = nullptr;  // the private copy's context
  bool enc = true, key_set = false;
  // Kept after init because the GpuPath is built later, at the first device run, and because an
  // init without a key keys cpu again from here. Only the first alg->key_bytes bytes count.
  unsigned char key[32] = {};
  unsigned char oiv[kBlock] = {};  // CTR: the IV as last set
  // ECB: the partial block held back, padding on or off, and "num", which
  // ECB keeps for EVP's sake only.
  unsigned char buf[kBlock] = {};
  // Bytes waiting in buf, 0 to 16. A padded decryption normally rests at 16 between calls, as its
  // newest whole block may be the padding.
  size_t bufsz = 0;
  unsigned pad = 1, ecb_num = 0;
  // In bytes, compared with the length of a single run and not with the total of the stream.
  size_t gpu_threshold = 0;
  std::unique_ptr<GpuPath> gpu;  // made at the first run through the device

  ~Context() {
    // buf is wiped as well as key because it can hold plaintext: the unencrypted tail of the
    // input, or the last block that ecb_final decrypts in place.
    EVP_CIPHER_CTX_free(cpu);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(buf, sizeof buf);
  }
  // 0 for ECB, so its IV parameters are answered with a length of zero.
  size_t iv_len() const { return alg->mode == Mode::kCtr ? kBlock : 0; }
};

// OSSL_DISPATCH stores each function under this one type, and OpenSSL casts it back to the
// signature belonging to the function id. The compiler therefore can't catch a function whose
// signature doesn't match its id.
template <typename F>
void (*fn(F *f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

// |index| selects from both kAlgorithmTable and prov->cpu, so the two must keep the same order.
// The unique_ptr frees the half-built context on the error returns, and nothrow new turns a failed
// allocation into the null that OpenSSL expects.
Context *make_context(const Provider *prov, size_t index) {
  std::unique_ptr<Context> c(new (std::nothrow) Context);
  if (!c) return nullptr;
  c->prov = prov;
  c->alg = &kAlgorithmTable[index];
  c->gpu_threshold = prov->gpu_threshold;
  c->cpu = EVP_CIPHER_CTX_new();
  // Fixes the cipher without a key or IV. Later inits can then pass a null cipher and change only
  // the key, the IV or the direction.
  if (!c->cpu || !EVP_CipherInit_ex2(c->cpu, prov->cpu[index], nullptr, nullptr, 1, nullptr)) {
    raise_error(prov, kCpuCipherFailed, "context for %s", c->alg->cpu_name);
    return nullptr;
  }
  return c.release();
}

// OpenSSL hands newctx only the provider context, so the algorithm has to be part of the function
// itself: one instance per index.
template <size_t Index>
void *newctx(void *provctx) {
  return make_context(static_cast<const Provider *>(provctx), Index);
}

void freectx(void *vctx) { delete static_cast<Context *>(vctx); }

// Copies everything except gpu, which belongs to one context alone. The duplicate has the key and
// builds its own GpuPath when it first needs one.
void *dupctx(void *vctx) {
  const Context *src = static_cast<const Context *>(vctx);
  std::unique_ptr<Context> c(new (std::nothrow) Context);
  if (!c) return nullptr;
  c->prov = src->prov;
  c->alg = src->alg;
  c->enc = src->enc;
  c->key_set = src->key_set;
  std::memcpy(c->key, src->key, sizeof c->key);
  std::memcpy(c->oiv, src->oiv, sizeof c->oiv);
  std::memcpy(c->buf, src->buf, sizeof c->buf);
  c->bufsz = src->bufsz;
  c->pad = src->pad;
  c->ecb_num = src->ecb_num;
  c->gpu_threshold = src->gpu_threshold;
  c->cpu = EVP_CIPHER_CTX_new();
  // Carries over the key schedule and, for CTR, the counter and the bytes used of the current
  // block, so both contexts continue from the same byte.
  if (!c->cpu || !EVP_CIPHER_CTX_copy(c->cpu, src->cpu)) {
    raise_error(src->prov, kCpuCipherFailed, "copy of the context");
    return nullptr;
  }
  return c.release();
}

// ---- the work: CPU and device ------------------------------------------------

// cpu_run passes |n| bytes through the private copy's context.
bool cpu_run(Context *c, unsigned char *out, const unsigned char *in, size_t n) {
  // EVP takes an int length, hence the pieces. Zero bytes succeed without a call.
  while (n > 0) {
    const size_t piece = n < kCpuChunk ? n : kCpuChunk;
    int len = 0;
    // Output must equal input in length for each piece. CTR gives that for any size. ECB gives it
    // because callers pass whole blocks and init turns cpu's padding off, and it also needs
    // kCpuChunk to be a multiple of 16.
    if (!EVP_CipherUpdate(c->cpu, out, &len, in, static_cast<int>(piece)) ||
        static_cast<size_t>(len) != piece) {
      raise_error(c->prov, kCpuCipherFailed, "%s update", c->alg->cpu_name);
      return false;
    }
    out += piece;
    in += piece;
    n -= piece;
  }
  return true;
}

// use_device: whether |n| bytes go through the device. The device only
// encrypts; ECB decryption stays on the CPU.
bool use_device(const Context *c, size_t n) {
  // A CTR decryption counts as encryption here, being the same transform. The test against kBlock
  // still matters with a threshold of 0, as it keeps runs without a whole block on the CPU.
  // has_device comes last, so it is asked only for runs that otherwise qualify.
  return (c->enc || c->alg->mode == Mode::kCtr) && n >= c->gpu_threshold && n >= kBlock &&
         c->prov->has_device();
}

// gpu_run encrypts |n| bytes, whole blocks, through the device; in CTR mode
// from |counter|.
bool gpu_run(Context *c, unsigned char *out, const unsigned char *in, size_t n,
             const unsigned char *counter) {
  // Called from C code, which an exception must not reach, so a failure becomes a raised error and
  // false. There is no second attempt on the CPU: the caller's operation fails.
  try {
    // The path is tied to the key it was built with. init resets it when the key changes, which is
    // what keeps reuse here correct.
    if (!c->gpu) c->gpu.reset(new GpuPath(c->key, c->alg->key_bytes));
    c->gpu->run(c->alg->mode == Mode::kCtr ? GpuPath::Mode::kCtr : GpuPath::Mode::kEcb, counter,
                in, out, n);
    return true;
  } catch (const std::exception &e) {
    // Drops the failed path, so a later run starts with a newly built one.
    c->gpu.reset();
    // The reason says "GPU failure" already.
    const char *what = e.what();
    const char kPrefix[] = "GPU failure: ";
    // sizeof counts the terminating zero, hence the - 1: 13 characters are compared and skipped.
    // "GPU failure: creating a stream" is raised as "creating a stream".
    if (std::strncmp(what, kPrefix, sizeof kPrefix - 1) == 0) what += sizeof kPrefix - 1;
    raise_error(c->prov, kGpuFailure, "%s", what);
  }
  return false;
}

// ctr_run continues the key stream over |n| bytes.
bool ctr_run(Context *c, unsigned char *out, const unsigned char *in, size_t n) {
  // The threshold is tested against the full length, before the head is cut off. With 5 bytes of a
  // block used and n = 100, the CPU does 11 bytes, the device 80 and the CPU the last 9.
  if (!use_device(c, n)) return cpu_run(c, out, in, n);
  // Up to the next block boundary on the CPU.
  const unsigned used = static_cast<unsigned>(EVP_CIPHER_CTX_get_num(c->cpu)) % kBlock;
  // use_device has ensured n >= 16, and the head is at most 15 bytes, so some input remains after
  // it.
  const size_t head = used == 0 ? 0 : std::min(n, kBlock - used);
  if (!cpu_run(c, out, in, head)) return false;
  out += head;
  in += head;
  n -= head;
  const size_t whole = n / kBlock * kBlock;
  if (whole > 0) {
    unsigned char counter[kBlock];
    // Correct only on a block boundary, which the head has reached: there the context's counter is
    // that of the next unused block. Within a block it has already moved past the block in use.
    if (!EVP_CIPHER_CTX_get_updated_iv(c->cpu, counter, kBlock)) {
      raise_error(c->prov, kCpuCipherFailed, "counter block");
      return false;
    }
    if (!gpu_run(c, out, in, whole, counter)) return false;
    // The position after the device's blocks: the counter set forward.
    ctr128_inc_by(counter, kBlock, whole / kBlock);
    // Passing only an IV keeps the cipher and key and clears the count of used bytes, so the tail
    // begins a fresh key stream block. oiv is left alone: it still reports the IV the caller set.
    if (!EVP_CipherInit_ex2(c->cpu, nullptr, nullptr, counter, 1, nullptr)) {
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
bool ecb_blocks(Context *c, unsigned char *out, const unsigned char *in, size_t n) {
  if (n == 0) return true;
  // Applies to single buffered blocks too: with a threshold of 16 or less, even one block of an
  // encryption goes through the device.
  if (use_device(c, n)) return gpu_run(c, out, in, n, nullptr);
  return cpu_run(c, out, in, n);
}

// ---- init --------------------------------------------------------------------

int set_ctx_params(void *vctx, const OSSL_PARAM params[]);

// Shared by both directions. A null key keeps the earlier one, so key and IV may arrive in
// separate calls. The padding setting isn't reset and carries over from one init to the next.
int init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv,
         size_t ivlen, const OSSL_PARAM params[], bool enc) {
  Context *c = static_cast<Context *>(vctx);
  // Both length checks come before any change, so a call refused by them leaves the context as it
  // was.
  if (key && keylen != c->alg->key_bytes) {
    raise_error(c->prov, kInvalidKeyLength, "%zu bytes given, %s needs %zu", keylen,
                c->alg->cpu_name, c->alg->key_bytes);
    return 0;
  }
  const bool ctr = c->alg->mode == Mode::kCtr;
  if (iv && ctr && ivlen != kBlock) {
    raise_error(c->prov, kInvalidIvLength, "%zu bytes given, %s needs 16", ivlen,
                c->alg->cpu_name);
    return 0;
  }
  if (key) {
    // The device keeps its pipeline (streams, buffers, round keys) while
    // the key stays the same.
    if (!c->key_set || CRYPTO_memcmp(c->key, key, keylen) != 0) c->gpu.reset();
    // Must follow the comparison above, which needs the old key still in place. Copying first
    // would make every key look unchanged and leave the device path on the old one.
    std::memcpy(c->key, key, keylen);
    c->key_set = true;
  }
  c->enc = enc;
  // A partial block left from an unfinished message must not run into the next one.
  c->bufsz = 0;
  // The private context is keyed again whenever it changes direction
  // (ECB decryption has its own key schedule). CTR runs one way.
  const unsigned char *cpu_key = c->key_set ? c->key : nullptr;
  // An IV given to an ECB cipher is ignored, not refused.
  const unsigned char *cpu_iv = ctr ? iv : nullptr;
  // Padding is turned off in cpu because ecb_update and ecb_final do it themselves. Left on, a
  // decrypting cpu context would hold back a block and cpu_run would see too little output.
  if (!EVP_CipherInit_ex2(c->cpu, nullptr, cpu_key, cpu_iv, ctr ? 1 : enc, nullptr) ||
      (!ctr && !EVP_CIPHER_CTX_set_padding(c->cpu, 0))) {
    raise_error(c->prov, kCpuCipherFailed, "%s init", c->alg->cpu_name);
    return 0;
  }
  if (cpu_iv) std::memcpy(c->oiv, iv, kBlock);
  // Parameters come last, so a failure here returns 0 with the new key and IV already in place.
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

int ctr_update(Context *c, unsigned char *out, size_t *outl, size_t outsize,
               const unsigned char *in, size_t inl) {
  // Checked before ctr_run, so a refused call doesn't move the key stream position.
  if (!have_key(c) || !room(c, outsize, inl)) return 0;
  if (!ctr_run(c, out, in, inl)) return 0;
  *outl = inl;
  return 1;
}

// ecb_update: the block cipher's buffering. A decrypting context with
// padding holds its last whole block back until final, which unpads it.
int ecb_update(Context *c, unsigned char *out, size_t *outl, size_t outsize,
               const unsigned char *in, size_t inl) {
  if (!have_key(c)) return 0;
  size_t written = 0;
  if (c->bufsz != 0) {
    // 0 when a padded decryption already holds a full block; the input then only shows that this
    // block isn't the last.
    const size_t take = std::min(kBlock - c->bufsz, inl);
    std::memcpy(c->buf + c->bufsz, in, take);
    c->bufsz += take;
    in += take;
    inl -= take;
  }
  // A full block goes out when encrypting, when more input follows, or when there is no padding to
  // remove. Otherwise it may be the final block and stays.
  if (c->bufsz == kBlock && (c->enc || inl > 0 || !c->pad)) {
    if (!room(c, outsize, kBlock) || !ecb_blocks(c, out, c->buf, kBlock)) return 0;
    c->bufsz = 0;
    written = kBlock;
    out += kBlock;
  }
  size_t whole = inl / kBlock * kBlock;
  // If the input ends on a block boundary, its last block may be the padding. 32 bytes thus
  // release 16 and hold 16, while 40 bytes release 32, as the 8 bytes after them prove that
  // another block is coming.
  if (whole > 0 && !c->enc && c->pad && whole == inl) whole -= kBlock;
  if (whole > 0) {
    if (!room(c, outsize, written + whole) || !ecb_blocks(c, out, in, whole)) return 0;
    written += whole;
    in += whole;
    inl -= whole;
  }
  // bufsz is 0 whenever input is left: a partly filled buffer has taken all of it, and a full one
  // has been flushed. At most 16 bytes remain, so the copy fits.
  if (inl > 0) {
    std::memcpy(c->buf + c->bufsz, in, inl);
    c->bufsz += inl;
  }
  *outl = written;
  return 1;
}

int update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
           size_t inl) {
  Context *c = static_cast<Context *>(vctx);
  return c->alg->mode == Mode::kCtr ? ctr_update(c, out, outl, outsize, in, inl)
                                    : ecb_update(c, out, outl, outsize, in, inl);
}

int ecb_final(Context *c, unsigned char *out, size_t *outl, size_t outsize) {
  if (!have_key(c)) return 0;
  if (c->enc) {
    if (c->pad) {
      // Each added byte holds the number of bytes added: 5 bytes held get eleven bytes of 11, and
      // an empty buffer gets a whole block of 16s. If the output buffer proves too small, a
      // repeated call finds bufsz at 16, adds nothing and encrypts the same block.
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
    if (!room(c, outsize, kBlock) || !ecb_blocks(c, out, c->buf, kBlock)) return 0;
    c->bufsz = 0;
    *outl = kBlock;
    return 1;
  }
  // Without padding, an empty buffer is a proper end. With padding it is an error, since a padded
  // message has at least one block, as is a partial block in either case.
  if (c->bufsz != kBlock) {
    if (c->bufsz == 0 && !c->pad) {
      *outl = 0;
      return 1;
    }
    raise_error(c->prov, kWrongFinalBlockLength, "%zu bytes left over", c->bufsz);
    return 0;
  }
  if (!ecb_blocks(c, c->buf, c->buf, kBlock)) return 0;
  size_t n = kBlock;
  if (c->pad) {
    const unsigned pad = c->buf[kBlock - 1];
    // The range test also keeps the loop inside buf. A last byte of 3 requires the last three
    // bytes to be 3 and leaves 13 bytes of plaintext; a value of 16 leaves none.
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
  // CTR holds nothing back: update has already returned as many bytes as it was given.
  if (c->alg->mode == Mode::kCtr) {
    *outl = 0;
    return 1;
  }
  return ecb_final(c, out, outl, outsize);
}

// cipher: EVP_Cipher's one call, without buffering or padding.
int cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
           size_t inl) {
  Context *c = static_cast<Context *>(vctx);
  if (!have_key(c) || !room(c, outsize, inl)) return 0;
  if (c->alg->mode == Mode::kCtr) {
    if (!ctr_run(c, out, in, inl)) return 0;
  } else {
    // Refused, since this call has nowhere to keep a remainder: it leaves buf and bufsz untouched.
    if (inl % kBlock != 0) {
      raise_error(c->prov, kWrongFinalBlockLength, "%zu bytes: not whole blocks", inl);
      return 0;
    }
    if (!ecb_blocks(c, out, in, inl)) return 0;
  }
  *outl = inl;
  return 1;
}

// ---- parameters ----------------------------------------------------------------

constexpr const char *kThresholdParam = "gpu-threshold";

// Describes the algorithm before any context exists, hence the template index. A parameter the
// caller didn't ask for isn't found and is skipped.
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
    OSSL_PARAM_END};

const OSSL_PARAM *gettable_ctx_params(void *, void *) { return kGettableCtxParams; }

// The IV is missing here because it can be set only through init.
const OSSL_PARAM kSettableCtxParams[] = {
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_NUM, nullptr),
    OSSL_PARAM_size_t(kThresholdParam, nullptr),
    OSSL_PARAM_END};

const OSSL_PARAM *settable_ctx_params(void *, void *) { return kSettableCtxParams; }

// set_iv_param answers "iv" or "updated-iv" with |iv|, as a pointer or a copy.
bool set_iv_param(OSSL_PARAM *p, const unsigned char *iv, size_t len) {
  // The first call succeeds only if the caller asked for a pointer, the second if it supplied a
  // buffer. A pointer answer leads into the context and lasts no longer than it does.
  return OSSL_PARAM_set_octet_ptr(p, iv, len) || OSSL_PARAM_set_octet_string(p, iv, len);
}

int get_ctx_params(void *vctx, OSSL_PARAM params[]) {
  Context *c = static_cast<Context *>(vctx);
  const bool ctr = c->alg->mode == Mode::kCtr;
  OSSL_PARAM *p;
  bool ok = true;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)))
    ok = ok && OSSL_PARAM_set_size_t(p, c->alg->key_bytes);
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)))
    ok = ok && OSSL_PARAM_set_size_t(p, c->iv_len());
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_PADDING)))
    ok = ok && OSSL_PARAM_set_uint(p, c->pad);
  // For CTR this is the position within the key stream block, which only cpu knows. After a device
  // run it counts from the block boundary where the device stopped.
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_NUM)))
    ok = ok && OSSL_PARAM_set_uint(
                   p, ctr ? static_cast<unsigned>(EVP_CIPHER_CTX_get_num(c->cpu)) : c->ecb_num);
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IV)))
    ok = ok && set_iv_param(p, c->oiv, c->iv_len());
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_UPDATED_IV))) {
    unsigned char counter[kBlock] = {};
    if (ctr && !EVP_CIPHER_CTX_get_updated_iv(c->cpu, counter, kBlock)) ok = false;
    // A copy: the private context's counter block is not ours to lend.
    ok = ok && OSSL_PARAM_set_octet_string(p, counter, c->iv_len());
  }
  if ((p = OSSL_PARAM_locate(params, kThresholdParam)))
    ok = ok && OSSL_PARAM_set_size_t(p, c->gpu_threshold);
  if (!ok) raise_error(c->prov, kBadParameter, "a parameter could not be returned");
  return ok;
}

// Parameters are applied one after another, so those handled before a failing one stay in force.
// Null counts as nothing to set, which init relies on.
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
    // The key length is fixed per algorithm: naming the right one is accepted and changes nothing.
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
    // In CTR mode this moves the stream: ctr_run reads the value back from cpu as the bytes
    // already used of the current block.
    if (c->alg->mode == Mode::kCtr) {
      // As a uint parameter: EVP_CIPHER_CTX_set_num passes another type,
      // which OpenSSL 3.0's own ciphers refuse.
      OSSL_PARAM forward[2] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_NUM, &num),
                               OSSL_PARAM_END};
      if (!EVP_CIPHER_CTX_set_params(c->cpu, forward)) {
        raise_error(c->prov, kBadParameter, "num %u", num);
        return 0;
      }
    } else {
      c->ecb_num = num;
    }
  }
  // Takes effect from the next run. An existing device path is kept, even if the new threshold
  // sends everything to the CPU.
  if ((p = OSSL_PARAM_locate_const(params, kThresholdParam)) &&
      !OSSL_PARAM_get_size_t(p, &c->gpu_threshold)) {
    raise_error(c->prov, kBadParameter, "%s", kThresholdParam);
    return 0;
  }
  return 1;
}

// Only newctx and get_params depend on the index; the others find their algorithm through the
// context. The zero entry ends the table.
template <size_t Index>
const OSSL_DISPATCH kFunctions[] = {
    {OSSL_FUNC_CIPHER_NEWCTX, fn(newctx<Index>)},
    {OSSL_FUNC_CIPHER_FREECTX, fn(freectx)},
    {OSSL_FUNC_CIPHER_DUPCTX, fn(dupctx)},
    {OSSL_FUNC_CIPHER_ENCRYPT_INIT, fn(einit)},
    {OSSL_FUNC_CIPHER_DECRYPT_INIT, fn(dinit)},
    {OSSL_FUNC_CIPHER_UPDATE, fn(update)},
    {OSSL_FUNC_CIPHER_FINAL, fn(final)},
    {OSSL_FUNC_CIPHER_CIPHER, fn(cipher)},
    {OSSL_FUNC_CIPHER_GET_PARAMS, fn(get_params<Index>)},
    {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, fn(gettable_params)},
    {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, fn(get_ctx_params)},
    {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, fn(set_ctx_params)},
    {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, fn(gettable_ctx_params)},
    {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, fn(settable_ctx_params)},
    {0, nullptr}};

}  // namespace

// |index| must be below kAlgorithms and isn't checked. Entry i serves kAlgorithmTable[i], so a new
// algorithm needs its kFunctions instance here, or its entry would be null.
const OSSL_DISPATCH *cipher_functions(size_t index) {
  static const OSSL_DISPATCH *const kTables[kAlgorithms] = {kFunctions<0>, kFunctions<1>,
                                                            kFunctions<2>, kFunctions<3>,
                                                            kFunctions<4>, kFunctions<5>};
  return kTables[index];
}

}  // namespace ornith_provider
