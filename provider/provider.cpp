// The provider's entry point, its parameters and its algorithm table.
#include "provider.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gpu_path.h"
#include "tuning.h"

// The private copy's processor-capability detection (AES-NI and the rest),
// which a shared libcrypto runs when it is loaded.
extern "C" void OPENSSL_cpuid_setup(void);

namespace ornith_provider {

const Algorithm kAlgorithmTable[kAlgorithms] = {
    {"AES-256-ECB:2.16.840.1.101.3.4.1.41", "AES-256-ECB", Mode::kEcb, 32},
    {"AES-192-ECB:2.16.840.1.101.3.4.1.21", "AES-192-ECB", Mode::kEcb, 24},
    {"AES-128-ECB:2.16.840.1.101.3.4.1.1", "AES-128-ECB", Mode::kEcb, 16},
    {"AES-256-CTR", "AES-256-CTR", Mode::kCtr, 32},
    {"AES-192-CTR", "AES-192-CTR", Mode::kCtr, 24},
    {"AES-128-CTR", "AES-128-CTR", Mode::kCtr, 16},
};

namespace {

constexpr const char *kName = "ornith: AES-ECB and AES-CTR on NVIDIA GPUs";
constexpr const char *kVersion = "0.1";
// The configuration's setting and the provider's parameter.
constexpr const char *kThresholdSetting = "gpu_threshold";
constexpr const char *kThresholdParam = "gpu-threshold";

const OSSL_ITEM kReasons[] = {
    {kInvalidKeyLength, const_cast<char *>("invalid key length")},
    {kNoKeySet, const_cast<char *>("no key set")},
    {kGpuFailure, const_cast<char *>("GPU failure")},
    {kWrongFinalBlockLength, const_cast<char *>("wrong final block length")},
    {kBadDecrypt, const_cast<char *>("bad decrypt")},
    {kOutputBufferTooSmall, const_cast<char *>("output buffer too small")},
    {kInvalidIvLength, const_cast<char *>("invalid iv length")},
    {kBadParameter, const_cast<char *>("invalid parameter")},
    {kCpuCipherFailed, const_cast<char *>("CPU cipher failed")},
    {kBadConfiguration, const_cast<char *>("invalid configuration setting")},
    {kCpuCiphersMissing, const_cast<char *>("the CPU ciphers are not available")},
    {0, nullptr},
};

OSSL_ALGORITHM g_ciphers[kAlgorithms + 1];

// The provider instances alive in the process (one per library context
// that loaded the module), each holding ciphers of the private copy.
std::atomic<int> g_instances{0};

// release_private_copy frees the private copy's own state: its default
// library context with the default provider the ciphers come from, its
// error strings, thread keys and processor detection. The module
// initialises the copy without an exit handler, so nothing else frees it,
// and whatever it allocated would be lost once the module's image is
// unmapped. Runs when the module is unloaded (the last OSSL_PROVIDER_unload
// of it, or its loader's cleanup at exit) or at process exit; with
// instances still alive (a loader that never tore the provider down) the
// copy is left as it is, since those instances still use it.
__attribute__((destructor)) void release_private_copy() {
  if (g_instances.load() == 0) OPENSSL_cleanup();
}

const OSSL_ALGORITHM *ciphers() {
  static const bool filled = [] {
    for (size_t i = 0; i < kAlgorithms; ++i)
      g_ciphers[i] = {kAlgorithmTable[i].names, "provider=ornith", cipher_functions(i),
                      nullptr};
    g_ciphers[kAlgorithms] = {nullptr, nullptr, nullptr, nullptr};
    return true;
  }();
  (void)filled;
  return g_ciphers;
}

const OSSL_PARAM kGettable[] = {
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, nullptr, 0),
    OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
    OSSL_PARAM_size_t(kThresholdParam, nullptr),
    OSSL_PARAM_int("gpu-device", nullptr),
    OSSL_PARAM_END};

const OSSL_PARAM *gettable_params(void *) { return kGettable; }

int get_params(void *vp, OSSL_PARAM params[]) {
  const Provider *p = static_cast<const Provider *>(vp);
  OSSL_PARAM *q;
  if ((q = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME)) && !OSSL_PARAM_set_utf8_ptr(q, kName))
    return 0;
  if ((q = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION)) &&
      !OSSL_PARAM_set_utf8_ptr(q, kVersion))
    return 0;
  if ((q = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO)) &&
      !OSSL_PARAM_set_utf8_ptr(q, OPENSSL_VERSION_TEXT))
    return 0;
  if ((q = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS)) && !OSSL_PARAM_set_int(q, 1))
    return 0;
  if ((q = OSSL_PARAM_locate(params, kThresholdParam)) &&
      !OSSL_PARAM_set_size_t(q, p->gpu_threshold))
    return 0;
  if ((q = OSSL_PARAM_locate(params, "gpu-device")) && !OSSL_PARAM_set_int(q, p->has_device()))
    return 0;
  return 1;
}

const OSSL_ALGORITHM *query_operation(void *, int operation_id, int *no_cache) {
  *no_cache = 0;
  return operation_id == OSSL_OP_CIPHER ? ciphers() : nullptr;
}

const OSSL_ITEM *reason_strings(void *) { return kReasons; }

void teardown(void *vp) {
  Provider *p = static_cast<Provider *>(vp);
  for (EVP_CIPHER *c : p->cpu) EVP_CIPHER_free(c);
  delete p;
  g_instances.fetch_sub(1);
}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<void (*)(void)>(gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)(void)>(get_params)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(query_operation)},
    {OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, reinterpret_cast<void (*)(void)>(reason_strings)},
    {0, nullptr}};

// parse_size reads a whole decimal number of bytes; false if |text| is not one.
bool parse_size(const char *text, size_t *out) {
  if (text[0] < '0' || text[0] > '9') return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != 0) return false;
  *out = static_cast<size_t>(v);
  return true;
}

// configure reads the provider's settings from the caller's configuration.
bool configure(Provider *p, OSSL_FUNC_core_get_params_fn *get) {
  p->gpu_threshold = kDefaultGpuThreshold;
  if (!get) return true;
  const char *threshold = nullptr;
  OSSL_PARAM request[] = {OSSL_PARAM_utf8_ptr(kThresholdSetting, &threshold, 0), OSSL_PARAM_END};
  if (!get(p->handle, request) || !threshold) return true;
  if (!parse_size(threshold, &p->gpu_threshold)) {
    // The reason's text is not known to OpenSSL yet (a provider that fails
    // to start gives none), so the detail says it all.
    raise_error(p, kBadConfiguration,
                "ornith: invalid configuration setting %s = %s: needs a whole number of bytes",
                kThresholdSetting, threshold);
    return false;
  }
  return true;
}

}  // namespace

bool Provider::has_device() const {
  std::call_once(device_once_, [this] { device_ = GpuPath::device_present(); });
  return device_;
}

void raise_error_at(const char *file, int line, const char *func, const Provider *p, int reason,
                    const char *fmt, ...) {
  if (!p || !p->new_error || !p->vset_error) return;
  p->new_error(p->handle);
  if (p->set_error_debug) p->set_error_debug(p->handle, file, line, func);
  va_list ap;
  va_start(ap, fmt);
  p->vset_error(p->handle, reason, fmt, ap);
  va_end(ap);
}

}  // namespace ornith_provider

using namespace ornith_provider;

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(
    const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in, const OSSL_DISPATCH **out,
    void **provctx) {
  Provider *p = new (std::nothrow) Provider;
  if (!p) return 0;
  g_instances.fetch_add(1);
  p->handle = handle;
  OSSL_FUNC_core_get_params_fn *get = nullptr;
  for (; in && in->function_id != 0; ++in) {
    switch (in->function_id) {
      case OSSL_FUNC_CORE_GET_PARAMS:
        get = OSSL_FUNC_core_get_params(in);
        break;
      case OSSL_FUNC_CORE_NEW_ERROR:
        p->new_error = OSSL_FUNC_core_new_error(in);
        break;
      case OSSL_FUNC_CORE_SET_ERROR_DEBUG:
        p->set_error_debug = OSSL_FUNC_core_set_error_debug(in);
        break;
      case OSSL_FUNC_CORE_VSET_ERROR:
        p->vset_error = OSSL_FUNC_core_vset_error(in);
        break;
      default:
        break;
    }
  }
  // The private copy: its own processor detection, no configuration file
  // (which might load this provider into it again) and no exit handler (the
  // caller's OpenSSL tears the provider down, maybe at its own exit).
  OPENSSL_cpuid_setup();
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  for (size_t i = 0; i < kAlgorithms; ++i) {
    p->cpu[i] = EVP_CIPHER_fetch(nullptr, kAlgorithmTable[i].cpu_name, "provider=default");
    if (!p->cpu[i]) {
      raise_error(p, kCpuCiphersMissing, "%s", kAlgorithmTable[i].cpu_name);
      teardown(p);
      return 0;
    }
  }
  if (!configure(p, get)) {
    teardown(p);
    return 0;
  }
  *out = kProviderFunctions;
  *provctx = p;
  return 1;
}
