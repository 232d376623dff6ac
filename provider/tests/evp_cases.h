// The provider's ciphers against the default provider's through EVP: the
// helpers that run one stream of updates and compare.
#ifndef ORNITH_PROVIDER_TESTS_EVP_CASES_H
#define ORNITH_PROVIDER_TESTS_EVP_CASES_H

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "seeded.h"

namespace ptest {

using test::Bytes;

// The library's tests' hex vectors and seeded generator.
using test::hex;
using test::random_bytes;
using test::seed;
using test::seed_trace;

// errors takes OpenSSL's error queue as text, and clears it.
inline std::string errors() {
  std::string text;
  unsigned long e;
  const char *data = nullptr;
  int flags = 0;
  while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += buf;
    if (data && (flags & ERR_TXT_STRING)) text += std::string(" [") + data + "]";
    text += "\n";
  }
  return text;
}

// Loaded providers, for the whole test program.
struct Providers {
  OSSL_PROVIDER *deflt = nullptr, *ornith = nullptr;
  Providers() {
    deflt = OSSL_PROVIDER_load(nullptr, "default");
    ornith = OSSL_PROVIDER_load(nullptr, "ornith");
  }
};
inline Providers &providers() {
  static Providers p;
  return p;
}

// device says whether the provider sees a CUDA device (without one every
// update runs on the CPU, and a case about the device path cannot run).
inline bool device() {
  int present = 0;
  OSSL_PARAM q[2] = {OSSL_PARAM_construct_int("gpu-device", &present), OSSL_PARAM_END};
  return providers().ornith && OSSL_PROVIDER_get_params(providers().ornith, q) && present;
}
constexpr const char *kNoDevice =
    "no CUDA device: the provider runs this case on the CPU, its device path cannot run here";

inline EVP_CIPHER *fetch(const std::string &name, const char *provider) {
  providers();
  return EVP_CIPHER_fetch(nullptr, name.c_str(), (std::string("provider=") + provider).c_str());
}

// A stream: its updates' sizes, the direction, padding, the device threshold
// (SIZE_MAX: none set, the provider's own), and whether it runs in place.
struct Stream {
  std::vector<size_t> updates;
  bool encrypt = true, pad = true, in_place = false;
  size_t threshold = SIZE_MAX;
};

struct Result {
  bool ok = false;
  Bytes out;
  std::string error;
};

// run passes |data| through |cipher| in the stream's updates (the last one
// takes what is left), then final.
inline Result run(EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv, const Bytes &data,
                  const Stream &s) {
  Result r;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  size_t threshold = s.threshold;
  OSSL_PARAM params[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
  if (threshold != SIZE_MAX && std::string(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(cipher))) == "ornith")
    params[0] = OSSL_PARAM_construct_size_t("gpu-threshold", &threshold);
  const unsigned char *ivp = iv.empty() ? nullptr : iv.data();
  if (!EVP_CipherInit_ex2(ctx, cipher, key.data(), ivp, s.encrypt, params) ||
      !EVP_CIPHER_CTX_set_padding(ctx, s.pad)) {
    r.error = "init: " + errors();
    EVP_CIPHER_CTX_free(ctx);
    return r;
  }
  // In place, each call's output goes where its input is (for ECB only
  // where no block is held back between calls); apart, into a buffer of
  // its own, one call's output after the other's.
  Bytes buffer(data);
  buffer.resize(data.size() + 32);
  Bytes apart(data.size() + 32, 0xA5);
  size_t at = 0;
  for (size_t i = 0; at < data.size() || i == 0; ++i) {
    const size_t n = i + 1 < s.updates.size() ? std::min(s.updates[i], data.size() - at)
                                              : data.size() - at;
    unsigned char *out = s.in_place ? buffer.data() + at : apart.data();
    int outl = 0;
    if (!EVP_CipherUpdate(ctx, out, &outl, buffer.data() + at, static_cast<int>(n))) {
      r.error = "update: " + errors();
      EVP_CIPHER_CTX_free(ctx);
      return r;
    }
    r.out.insert(r.out.end(), out, out + outl);
    at += n;
  }
  unsigned char last[32];
  int outl = 0;
  if (!EVP_CipherFinal_ex(ctx, last, &outl)) {
    r.error = "final: " + errors();
    EVP_CIPHER_CTX_free(ctx);
    return r;
  }
  r.out.insert(r.out.end(), last, last + outl);
  r.ok = true;
  EVP_CIPHER_CTX_free(ctx);
  return r;
}

}  // namespace ptest

#endif
