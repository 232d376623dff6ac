// The provider's entry point, its parameters and its configuration.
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

#include "tuning.h"

// The private copy's processor-capability detection (AES-NI and the rest),
// which a shared libcrypto runs when it is loaded.
extern "C" void OPENSSL_cpuid_setup(void);

namespace ornith_provider {
namespace {

constexpr const char *kName = "ornith: AES-ECB and AES-CTR on NVIDIA GPUs";
constexpr const char *kVersion = "0.1";

// Setting: one configuration setting, the provider parameter of the same
// meaning, and how to read its text into the settings.
struct Setting {
  const char *name;   // in the configuration
  const char *param;  // the parameter's spelling, taken for a misspelling
  const char *needs;  // what the value must be, for the error
  bool (*read)(const char *text, Settings *s);
};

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

bool read_threshold(const char *text, Settings *s) { return parse_size(text, &s->gpu_threshold); }

bool read_fallback(const char *text, Settings *s) {
  for (const char *yes : {"yes", "1"})
    if (std::strcmp(text, yes) == 0) return s->gpu_fallback = true;
  for (const char *no : {"no", "0"})
    if (std::strcmp(text, no) == 0) return !(s->gpu_fallback = false);
  return false;
}

bool read_kernel(const char *text, Settings *s) { return ornith::parse_kernel(text, &s->kernel); }

const Setting kSettings[] = {
    {"gpu_threshold", "gpu-threshold", "a whole number of bytes", read_threshold},
    {"gpu_fallback", "gpu-fallback", "yes or no", read_fallback},
    {"gpu_kernel", "gpu-kernel", "bitsliced or tables", read_kernel},
};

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
    {kSelfTestFailed, const_cast<char *>("known-answer test failed")},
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

// The provider's own parameters beside OpenSSL's four; the counters
// (counters.h) follow them in kGettable.
constexpr const char *kThresholdParam = "gpu-threshold";
constexpr const char *kFallbackParam = "gpu-fallback";
constexpr const char *kKernelParam = "gpu-kernel";
constexpr const char *kDeviceParam = "gpu-device";
constexpr const char *kDeviceNameParam = "gpu-device-name";
constexpr const char *kDeviceOnParam = "gpu-device-usable";
constexpr const char *kLastFailureParam = "gpu-last-failure";
constexpr const char *kForkedParam = "forked-after-device-use";

const OSSL_PARAM *gettable_params(void *) {
  static const OSSL_PARAM *const table = [] {
    static OSSL_PARAM t[] = {
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, nullptr, 0),
        OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
        OSSL_PARAM_size_t(kThresholdParam, nullptr),
        OSSL_PARAM_int(kFallbackParam, nullptr),
        OSSL_PARAM_utf8_ptr(kKernelParam, nullptr, 0),
        OSSL_PARAM_int(kDeviceParam, nullptr),
        OSSL_PARAM_int(kDeviceOnParam, nullptr),
        OSSL_PARAM_utf8_ptr(kDeviceNameParam, nullptr, 0),
        OSSL_PARAM_utf8_string(kLastFailureParam, nullptr, 0),
        OSSL_PARAM_int(kForkedParam, nullptr),
        OSSL_PARAM_END, OSSL_PARAM_END, OSSL_PARAM_END, OSSL_PARAM_END, OSSL_PARAM_END,
        OSSL_PARAM_END, OSSL_PARAM_END, OSSL_PARAM_END, OSSL_PARAM_END, OSSL_PARAM_END,
        OSSL_PARAM_END};
    constexpr size_t kFixed = 12;
    static_assert(sizeof t / sizeof t[0] == kFixed + kCounts + 1, "one entry per counter");
    for (int c = 0; c < kCounts; ++c) t[kFixed + c] = OSSL_PARAM_construct_uint64(kCountNames[c], nullptr);
    return t;
  }();
  return table;
}

// set_text answers a text parameter: a pointer to |text| (which lives as
// long as the provider) or a copy.
bool set_text(OSSL_PARAM *q, const char *text) {
  return OSSL_PARAM_set_utf8_ptr(q, text) || OSSL_PARAM_set_utf8_string(q, text);
}

int get_params(void *vp, OSSL_PARAM params[]) {
  Provider *p = static_cast<Provider *>(vp);
  OSSL_PARAM *q;
  bool ok = true;
  if ((q = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME))) ok = ok && set_text(q, kName);
  if ((q = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION))) ok = ok && set_text(q, kVersion);
  if ((q = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO)))
    ok = ok && set_text(q, OPENSSL_VERSION_TEXT);
  // Serving: the CPU path passed its known-answer test.
  if ((q = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS))) ok = ok && OSSL_PARAM_set_int(q, p->cpu_ok.load());
  if ((q = OSSL_PARAM_locate(params, kThresholdParam)))
    ok = ok && OSSL_PARAM_set_size_t(q, p->settings.gpu_threshold);
  if ((q = OSSL_PARAM_locate(params, kFallbackParam))) ok = ok && OSSL_PARAM_set_int(q, p->settings.gpu_fallback);
  if ((q = OSSL_PARAM_locate(params, kKernelParam)))
    ok = ok && set_text(q, ornith::kernel_name(p->settings.kernel));
  if ((q = OSSL_PARAM_locate(params, kDeviceParam))) ok = ok && OSSL_PARAM_set_int(q, p->device.present());
  if ((q = OSSL_PARAM_locate(params, kDeviceOnParam)))
    ok = ok && OSSL_PARAM_set_int(q, p->device.present() && !p->device.failed());
  if ((q = OSSL_PARAM_locate(params, kDeviceNameParam))) ok = ok && set_text(q, p->device.name());
  if ((q = OSSL_PARAM_locate(params, kLastFailureParam)))
    ok = ok && OSSL_PARAM_set_utf8_string(q, p->device.last_failure().c_str());
  if ((q = OSSL_PARAM_locate(params, kForkedParam))) ok = ok && OSSL_PARAM_set_int(q, forked_after_use());
  for (int c = 0; c < kCounts; ++c)
    if ((q = OSSL_PARAM_locate(params, kCountNames[c])))
      ok = ok && OSSL_PARAM_set_uint64(q, p->counters.total(static_cast<Count>(c)));
  return ok;
}

const OSSL_ALGORITHM *query_operation(void *vp, int operation_id, int *no_cache) {
  *no_cache = 0;
  const Provider *p = static_cast<const Provider *>(vp);
  return operation_id == OSSL_OP_CIPHER && p->cpu_ok.load() ? ciphers() : nullptr;
}

const OSSL_ITEM *reason_strings(void *) { return kReasons; }

// run_self_test: OSSL_PROVIDER_self_test, the known-answer tests again,
// the device's too where one can serve.
int run_self_test(void *vp) { return self_test(static_cast<Provider *>(vp), true); }

void teardown(void *vp) {
  Provider *p = static_cast<Provider *>(vp);
  p->cpu.unload();
  delete p;
  g_instances.fetch_sub(1);
}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<void (*)(void)>(gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)(void)>(get_params)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(query_operation)},
    {OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, reinterpret_cast<void (*)(void)>(reason_strings)},
    {OSSL_FUNC_PROVIDER_SELF_TEST, reinterpret_cast<void (*)(void)>(run_self_test)},
    {0, nullptr}};

// configure reads the provider's settings from the caller's configuration.
// A setting spelt as its parameter (gpu-threshold for gpu_threshold) is an
// error, not ignored.
bool configure(Provider *p, OSSL_FUNC_core_get_params_fn *get) {
  p->settings = Settings();
  p->settings.gpu_threshold = kDefaultGpuThreshold;
  if (!get) return true;
  for (const Setting &s : kSettings) {
    const char *value = nullptr, *misspelt = nullptr;
    OSSL_PARAM request[] = {OSSL_PARAM_utf8_ptr(s.name, &value, 0),
                            OSSL_PARAM_utf8_ptr(s.param, &misspelt, 0), OSSL_PARAM_END};
    if (!get(p->handle, request)) continue;
    // The reason's text is not known to OpenSSL yet (a provider that fails
    // to start gives none), so the detail says it all.
    if (misspelt) {
      raise_error(p, kBadConfiguration,
                  "ornith: invalid configuration setting %s = %s: the setting is spelt %s",
                  s.param, misspelt, s.name);
      return false;
    }
    if (value && !s.read(value, &p->settings)) {
      raise_error(p, kBadConfiguration, "ornith: invalid configuration setting %s = %s: needs %s",
                  s.name, value, s.needs);
      return false;
    }
  }
  return true;
}

}  // namespace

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
  watch_forks();
  // The private copy: its own processor detection, no configuration file
  // (which might load this provider into it again) and no exit handler (the
  // caller's OpenSSL tears the provider down, maybe at its own exit).
  OPENSSL_cpuid_setup();
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  const char *missing = nullptr;
  if (!p->cpu.load(&missing)) {
    raise_error(p, kCpuCiphersMissing, "%s", missing);
    teardown(p);
    return 0;
  }
  if (!configure(p, get)) {
    teardown(p);
    return 0;
  }
  // The CPU path's known-answer test; a failure leaves the provider loaded
  // but serving nothing (status 0). The device's runs at its first use, so
  // that activation makes no CUDA call (see docs/provider.md).
  self_test(p, false);
  *out = kProviderFunctions;
  *provctx = p;
  return 1;
}
