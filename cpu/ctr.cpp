// AES-128-CTR streams on OpenSSL's EVP interface.
#include "ornith/cpu/ctr.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <stdexcept>

#include "ornith/gpu/ctr_gpu.h"  // ossl_is_partially_overlapping

const std::size_t CTR_BLOCK_SIZE = 16;
const std::size_t EVP_UPDATE_MAX = 0x7FFFFFF0;

static_assert(0x7FFFFFF0 == INT_MAX / 16 * 16,
              "EVP_UPDATE_MAX is the largest multiple of 16 in an int");

// The carry holds the part of the count not yet added plus the carry out of
// the byte just written: at most 2^56 after the first byte, so it never
// overflows, whatever the count. Every byte is read and written, also after
// the carry has died out.
void ctr128_inc_by(unsigned char *counter, unsigned long n,
                   unsigned long count) {
  unsigned long carry = count;
  for (unsigned long i = n; i-- > 0;) {
    const unsigned long sum = counter[i] + (carry & 0xff);
    counter[i] = static_cast<unsigned char>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
}

namespace {

// The two directions of OpenSSL's EVP calls, and their messages.
struct Encrypt {
  static constexpr auto init = EVP_EncryptInit_ex2;
  static constexpr auto update = EVP_EncryptUpdate;
  static constexpr const char *ctx_new_fail =
      "CtrEncrypter EVP_CIPHER_CTX_new fail";
  static constexpr const char *fetch_fail = "CtrEncrypter EVP_CIPHER_fetch fail";
  static constexpr const char *init_fail =
      "CtrEncrypter EVP_EncryptInit_ex2 fail";
  static constexpr const char *discard_fail =
      "CtrEncrypter EVP_EncryptUpdate used bytes fail";
};

struct Decrypt {
  static constexpr auto init = EVP_DecryptInit_ex2;
  static constexpr auto update = EVP_DecryptUpdate;
  static constexpr const char *ctx_new_fail =
      "CtrDecrypter EVP_CIPHER_CTX_new fail";
  static constexpr const char *fetch_fail = "CtrDecrypter EVP_CIPHER_fetch fail";
  static constexpr const char *init_fail =
      "CtrDecrypter EVP_DecryptInit_ex2 fail";
  static constexpr const char *discard_fail =
      "CtrDecrypter EVP_DecryptUpdate used bytes fail";
};

void release(EVP_CIPHER_CTX *&ctx, EVP_CIPHER *&cipher) {
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  cipher = nullptr;
  ctx = nullptr;
}

// Keys |ctx| and |cipher| (both null on entry) at key-stream byte |offset|;
// on failure releases both and throws.
template <class Dir>
void open_stream(EVP_CIPHER_CTX *&ctx, EVP_CIPHER *&cipher,
                 const unsigned char *key, const unsigned char *counter,
                 unsigned long offset) {
  ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) throw std::runtime_error(Dir::ctx_new_fail);
  cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  if (cipher == nullptr) {
    release(ctx, cipher);
    throw std::runtime_error(Dir::fetch_fail);
  }
  std::size_t iv_length = CTR_BLOCK_SIZE;
  const OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_IVLEN, &iv_length),
      OSSL_PARAM{}};

  // Whole blocks are skipped arithmetically, the rest by discarding at most
  // 15 bytes of key stream.
  unsigned char iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = counter[i];
  if (offset >= CTR_BLOCK_SIZE) ctr128_inc_by(iv, sizeof iv, offset >> 4);
  // OpenSSL takes a null key as "keep the current one", which a new context
  // does not have: the stream would fail every update, or only the discard
  // below. It is refused here, at every offset.
  if (key == nullptr || Dir::init(ctx, cipher, key, iv, params) == 0) {
    release(ctx, cipher);
    throw std::runtime_error(Dir::init_fail);
  }
  const int used = static_cast<int>(offset % CTR_BLOCK_SIZE);
  if (used != 0) {
    unsigned char scratch[16] = {};
    int written = 0;
    if (Dir::update(ctx, scratch, &written, scratch, used) == 0) {
      release(ctx, cipher);
      throw std::runtime_error(Dir::discard_fail);
    }
  }
}

// Runs |length| bytes through |ctx| in pieces of at most EVP_UPDATE_MAX.
// Refuses an output that overlaps the input without being it, whose result
// would depend on the order in which OpenSSL reads and writes.
template <class Dir>
int update(EVP_CIPHER_CTX *ctx, unsigned char *in, unsigned long length,
           unsigned char *out) {
  if (ossl_is_partially_overlapping(in, out, length)) return 0;
  while (length != 0) {
    const unsigned long piece = length < EVP_UPDATE_MAX ? length : EVP_UPDATE_MAX;
    int written = 0;
    if (Dir::update(ctx, out, &written, in, static_cast<int>(piece)) == 0)
      return 0;
    in += piece;
    out += piece;
    length -= piece;
  }
  return 1;
}

}  // namespace

CtrEncrypter::CtrEncrypter(const unsigned char *key,
                           const unsigned char *counter, unsigned long offset)
    : ctx_(nullptr), cipher_(nullptr) {
  open_stream<Encrypt>(ctx_, cipher_, key, counter, offset);
}

CtrEncrypter::~CtrEncrypter() { release(ctx_, cipher_); }

int CtrEncrypter::encrypt_update(unsigned char *in, unsigned long length,
                                 unsigned char *out) {
  return update<Encrypt>(ctx_, in, length, out);
}

CtrDecrypter::CtrDecrypter(const unsigned char *key,
                           const unsigned char *counter, unsigned long offset)
    : ctx_(nullptr), cipher_(nullptr) {
  open_stream<Decrypt>(ctx_, cipher_, key, counter, offset);
}

CtrDecrypter::~CtrDecrypter() { release(ctx_, cipher_); }

int CtrDecrypter::decrypt_update(unsigned char *in, unsigned long length,
                                 unsigned char *out) {
  return update<Decrypt>(ctx_, in, length, out);
}
