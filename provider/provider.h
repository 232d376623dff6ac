// The provider's shared state and its error reporting.
//
// Two libcryptos meet here. The OpenSSL that loads the provider (the
// system's libcrypto.so.3 in `openssl`, or the copy that libornith embeds in
// a program linked with it) is reached only through the functions its core
// passes in: errors go onto that caller's error queue. The provider's own
// CPU work (the ciphers below the GPU threshold, the check of each GPU
// piece) runs on a private copy of libcrypto linked into ornith.so with
// hidden symbols, whose default provider the provider fetches from; so its
// results are the default provider's, whichever OpenSSL loaded it and
// whichever providers that one has.
#ifndef ORNITH_PROVIDER_PROVIDER_H
#define ORNITH_PROVIDER_PROVIDER_H

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/evp.h>

#include <cstddef>
#include <mutex>

namespace ornith_provider {

// Reason codes of the provider's errors; their texts are in provider.cpp.
enum Reason : int {
  kInvalidKeyLength = 1,
  kNoKeySet,
  kGpuFailure,
  kWrongFinalBlockLength,
  kBadDecrypt,
  kOutputBufferTooSmall,
  kInvalidIvLength,
  kBadParameter,
  kCpuCipherFailed,
  kBadConfiguration,
  kCpuCiphersMissing,
};

enum class Mode { kEcb, kCtr };

// One of the six algorithms.
struct Algorithm {
  const char *names;     // as the default provider names it
  const char *cpu_name;  // the private copy's cipher
  Mode mode;
  size_t key_bytes;
};

constexpr size_t kAlgorithms = 6;
extern const Algorithm kAlgorithmTable[kAlgorithms];

// The provider context: one per loaded instance.
struct Provider {
  const OSSL_CORE_HANDLE *handle = nullptr;
  OSSL_FUNC_core_new_error_fn *new_error = nullptr;
  OSSL_FUNC_core_set_error_debug_fn *set_error_debug = nullptr;
  OSSL_FUNC_core_vset_error_fn *vset_error = nullptr;
  size_t gpu_threshold = 0;
  EVP_CIPHER *cpu[kAlgorithms] = {};  // the private copy's, by algorithm
  // has_device says whether the process sees a CUDA device; asked once, at
  // the first update that could use it. Without one all work is the CPU's.
  bool has_device() const;

 private:
  mutable std::once_flag device_once_;
  mutable bool device_ = false;
};

// raise_error_at puts |reason| with the printf-style detail on the caller's
// error queue, with the source place; raise_error(p, reason[, fmt, ...])
// gives it the caller's.
void raise_error_at(const char *file, int line, const char *func, const Provider *p, int reason,
                    const char *fmt = nullptr, ...) __attribute__((format(printf, 6, 7)));
#define raise_error(...) \
  ::ornith_provider::raise_error_at(__FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

// The cipher dispatch table of algorithm |index|.
const OSSL_DISPATCH *cipher_functions(size_t index);

}  // namespace ornith_provider

#endif
