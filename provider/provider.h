// The provider's shared state and its error reporting.
//
// Two libcryptos meet here. The OpenSSL that loads the provider (the
// system's libcrypto.so.3 in `openssl`, or the copy that libornith embeds in
// a program linked with it) is reached only through the functions its core
// passes in: errors go onto that caller's error queue. The provider's own
// CPU work (the ciphers below the GPU threshold, the check of each GPU
// piece) runs on a private copy of libcrypto linked into ornith.so with
// hidden symbols, whose default provider's cipher implementations it calls
// (cpu_path.h); so its results are the default provider's, whichever
// OpenSSL loaded it and whichever providers that one has.
#ifndef ORNITH_PROVIDER_PROVIDER_H
#define ORNITH_PROVIDER_PROVIDER_H

#include <openssl/core.h>
#include <openssl/core_dispatch.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "algorithms.h"
#include "counters.h"
#include "cpu_path.h"
#include "device.h"
#include "modes.h"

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
  kSelfTestFailed,
};

// Settings: what the configuration sets for the provider and a context's
// parameters set for that context.
struct Settings {
  size_t gpu_threshold = 0;
  bool gpu_fallback = true;  // a device failure: redo on the CPU (or fail)
  ornith::Kernel kernel = ornith::kDefaultKernel;
};

// The provider context: one per loaded instance.
struct Provider {
  const OSSL_CORE_HANDLE *handle = nullptr;
  OSSL_FUNC_core_new_error_fn *new_error = nullptr;
  OSSL_FUNC_core_set_error_debug_fn *set_error_debug = nullptr;
  OSSL_FUNC_core_vset_error_fn *vset_error = nullptr;
  Settings settings;
  CpuCiphers cpu;        // the private copy's default provider's ciphers
  std::atomic<bool> cpu_ok{false};  // their known-answer test passed: it serves
  Device device;         // the device as this instance sees it
  Counters counters;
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

// self_test runs the known-answer tests (selftest.cpp), the SP 800-38A
// vectors of every cipher: on the CPU path always, and with |device| on the
// device path with the provider's kernel, where a device can serve. Sets
// p->cpu_ok; a device failure turns the device off for the instance.
// Returns false if any test that ran failed.
bool self_test(Provider *p, bool device);

// device_self_test runs the vectors through the device with |kernel| and
// returns "" when every one is exact, or what failed (a GPU step's error
// or the first vector that differed). It makes CUDA calls.
std::string device_self_test(ornith::Kernel kernel);

}  // namespace ornith_provider

#endif
