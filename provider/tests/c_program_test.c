/* The provider from a C program linked with the system's libcrypto only:
 * OSSL_PROVIDER_load(NULL, "ornith") (found through OPENSSL_MODULES), the
 * SP 800-38A CTR-AES256 vector through EVP_CIPHER_fetch(NULL,
 * "AES-256-CTR", "provider=ornith") on the device and on the CPU, a large
 * seeded random buffer against the default provider, and configurations
 * with malformed and misspelt settings (refused, naming them) and good ones.
 *   c_program_test [fault|fallback|self-test-fault|cpu-self-test-fails|model]
 * With "fault" (and ORNITH_EMU_FAULT set by the test) a run through the
 * device with gpu-fallback off must fail with the provider's "GPU failure"
 * and leave nothing in the output that is not the default provider's
 * ciphertext. With "fallback" the same run, gpu-fallback on (the default),
 * must succeed with the default provider's ciphertext, counted as a device
 * failure, and a new context after it must run on the CPU. With
 * "self-test-fault" OSSL_PROVIDER_self_test must fail and the provider
 * serve on the CPU. With "cpu-self-test-fails" (the module built with a
 * wrong vector) it must load with status 0 and offer nothing. With "model"
 * only the vectors run, through the device (the GPU model is slow).
 * Exit status 0: passed; 1: failed. */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define C_CHECKS_SEED 20261225u
#include "c_checks.h"

static void unhex(const char *s, unsigned char *out) {
  for (size_t i = 0; s[2 * i]; ++i) sscanf(s + 2 * i, "%2hhx", &out[i]);
}

/* The gpu-fallback parameter encrypt_once gives ornith's contexts. */
static int g_fallback = 1;

/* encrypt_once runs |n| bytes through |cipher| in one update with the device
 * threshold |threshold| (ornith only); returns the update's result. */
static int encrypt_once(EVP_CIPHER *cipher, int ornith, size_t threshold, const unsigned char *key,
                 const unsigned char *iv, const unsigned char *in, unsigned char *out, size_t n) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  OSSL_PARAM params[3] = {OSSL_PARAM_END, OSSL_PARAM_END, OSSL_PARAM_END};
  if (ornith) {
    params[0] = OSSL_PARAM_construct_size_t("gpu-threshold", &threshold);
    params[1] = OSSL_PARAM_construct_int("gpu-fallback", &g_fallback);
  }
  int outl = 0, ok = EVP_EncryptInit_ex2(ctx, cipher, key, iv, params) &&
                     EVP_EncryptUpdate(ctx, out, &outl, in, (int)n) && (size_t)outl == n;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

/* The SP 800-38A vectors F.5.5 (CTR-AES256) and F.1.1 (ECB-AES128)
 * through the device; true if the device is there. */
static int vectors_on_device(void) {
  EVP_CIPHER *ctr = EVP_CIPHER_fetch(NULL, "AES-256-CTR", "provider=ornith");
  EVP_CIPHER *ecb = EVP_CIPHER_fetch(NULL, "AES-128-ECB", "provider=ornith");
  CHECK(ctr && ecb, "fetch");
  if (!ctr || !ecb) return 0;
  int device = 0;
  OSSL_PARAM q[2] = {OSSL_PARAM_construct_int("gpu-device", &device), OSSL_PARAM_END};
  OSSL_PROVIDER *o = OSSL_PROVIDER_load(NULL, "ornith");
  CHECK(o && OSSL_PROVIDER_get_params(o, q), "gpu-device");
  OSSL_PROVIDER_unload(o);
  unsigned char key[32], iv[16], plain[64], want[64], got[64];
  unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", key);
  unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", iv);
  unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710", plain);
  unhex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
        "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6", want);
  CHECK(encrypt_once(ctr, 1, 0, key, iv, plain, got, 64), "F.5.5 update");
  CHECK(memcmp(got, want, 64) == 0, "F.5.5 ciphertext through the device");
  unhex("2b7e151628aed2a6abf7158809cf4f3c", key);
  unhex("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
        "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4", want);
  CHECK(encrypt_once(ecb, 1, 0, key, NULL, plain, got, 64), "F.1.1 update");
  CHECK(memcmp(got, want, 64) == 0, "F.1.1 ciphertext through the device");
  EVP_CIPHER_free(ctr);
  EVP_CIPHER_free(ecb);
  return device;
}

static int vector_and_random(void) {
  EVP_CIPHER *mine = EVP_CIPHER_fetch(NULL, "AES-256-CTR", "provider=ornith");
  EVP_CIPHER *theirs = EVP_CIPHER_fetch(NULL, "AES-256-CTR", "provider=default");
  CHECK(mine && theirs, "fetch AES-256-CTR");
  if (!mine || !theirs) return 1;
  unsigned char key[32], iv[16], plain[64], want[64], got[64];
  unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", key);
  unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", iv);
  unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710", plain);
  unhex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
        "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6", want);
  for (size_t threshold = 0; threshold <= 1; ++threshold) {
    size_t t = threshold ? SIZE_MAX : 0; /* the device, then the CPU */
    CHECK(encrypt_once(mine, 1, t, key, iv, plain, got, 64), "F.5.5 update");
    CHECK(memcmp(got, want, 64) == 0, "F.5.5 ciphertext, %s", t ? "CPU" : "device");
  }
  const size_t n = (size_t)9 << 20;
  unsigned char *in = malloc(n), *a = malloc(n), *b = malloc(n);
  fill(in, n, seed());
  fill(key, 32, seed() + 1);
  fill(iv, 16, seed() + 2);
  CHECK(encrypt_once(theirs, 0, 0, key, iv, in, a, n), "default provider");
  CHECK(encrypt_once(mine, 1, 1 << 20, key, iv, in, b, n), "ornith");
  CHECK(memcmp(a, b, n) == 0, "9 MiB differ from the default provider's (seed %llu)",
        (unsigned long long)seed());
  free(in), free(a), free(b);
  EVP_CIPHER_free(mine);
  EVP_CIPHER_free(theirs);
  return 0;
}

/* counter reads one of ornith's counters. */
static uint64_t counter(const char *name) { return counter_of(NULL, name); }

/* A run through the device while ORNITH_EMU_FAULT makes a step fail, with
 * gpu-fallback on: exact, the failure counted, the device off after it. */
/* Faulted: the data of the fault cases, several pieces of AES-128-CTR, and
 * the default provider's ciphertext of it. */
typedef struct {
  EVP_CIPHER *mine, *theirs;
  size_t n;
  unsigned char key[16], iv[16];
  unsigned char *in, *want, *out;
} Faulted;

static void faulted_start(Faulted *f) {
  f->mine = EVP_CIPHER_fetch(NULL, "AES-128-CTR", "provider=ornith");
  f->theirs = EVP_CIPHER_fetch(NULL, "AES-128-CTR", "provider=default");
  f->n = (size_t)13 << 20;
  f->in = malloc(f->n), f->want = malloc(f->n), f->out = malloc(f->n);
  fill(f->in, f->n, seed());
  fill(f->key, 16, seed() + 1);
  fill(f->iv, 16, seed() + 2);
  memset(f->out, 0x5A, f->n);
  CHECK(encrypt_once(f->theirs, 0, 0, f->key, f->iv, f->in, f->want, f->n), "default provider");
}

static void faulted_end(Faulted *f) {
  free(f->in), free(f->want), free(f->out);
  EVP_CIPHER_free(f->mine);
  EVP_CIPHER_free(f->theirs);
}

static void fallback(void) {
  Faulted f;
  faulted_start(&f);
  EVP_CIPHER *mine = f.mine;
  const size_t n = f.n;
  const unsigned char *key = f.key, *iv = f.iv, *in = f.in, *want = f.want;
  unsigned char *out = f.out;
  /* The failing context in place (what the device wrote must not be
   * encrypted again), then a new one apart. */
  for (int round = 0; round < 2; ++round) {
    const unsigned char *from = round == 0 ? out : in;
    if (round == 0)
      memcpy(out, in, n);
    else
      memset(out, 0x5A, n);
    ERR_clear_error();
    CHECK(encrypt_once(mine, 1, 0, key, iv, from, out, n), "round %d failed despite gpu-fallback (%s)", round,
          getenv("ORNITH_EMU_FAULT"));
    CHECK(ERR_peek_error() == 0, "round %d left an error", round);
    CHECK(memcmp(out, want, n) == 0, "round %d differs from the default provider (seed %llu)",
          round, (unsigned long long)seed());
  }
  CHECK(counter("device-failures") == 1, "device-failures is %llu, not 1",
        (unsigned long long)counter("device-failures"));
  /* The second round on the CPU; the first too unless the device had
   * written some of it (a device call then). */
  const uint64_t after = counter("cpu-after-failure");
  CHECK(after == 2 || (after == 1 && counter("device-calls") == 1),
        "cpu-after-failure is %llu, device-calls %llu", (unsigned long long)after,
        (unsigned long long)counter("device-calls"));
  int usable = 1;
  OSSL_PARAM q[2] = {OSSL_PARAM_construct_int("gpu-device-usable", &usable), OSSL_PARAM_END};
  OSSL_PROVIDER *o = OSSL_PROVIDER_load(NULL, "ornith");
  CHECK(OSSL_PROVIDER_get_params(o, q) && usable == 0, "the device is still in use after a failure");
  OSSL_PROVIDER_unload(o);
  /* With gpu-fallback off a context fails, naming the earlier failure. */
  g_fallback = 0;
  CHECK(!encrypt_once(mine, 1, 0, key, iv, in, out, n), "gpu-fallback off ran after a failure");
  const char *reason = ERR_reason_error_string(ERR_peek_last_error());
  CHECK(reason && strcmp(reason, "GPU failure") == 0, "the error is \"%s\", not GPU failure",
        reason ? reason : "(none)");
  ERR_clear_error();
  g_fallback = 1;
  faulted_end(&f);
}

/* A run through the device while ORNITH_EMU_FAULT makes a step fail, with
 * gpu-fallback off. */
static int fault(void) {
  g_fallback = 0;
  Faulted f;
  faulted_start(&f);
  ERR_clear_error();
  CHECK(!encrypt_once(f.mine, 1, 0, f.key, f.iv, f.in, f.out, f.n), "the update succeeded despite %s",
        getenv("ORNITH_EMU_FAULT"));
  unsigned long e = ERR_peek_last_error();
  const char *reason = ERR_reason_error_string(e);
  CHECK(reason && strcmp(reason, "GPU failure") == 0, "the error is \"%s\", not GPU failure",
        reason ? reason : "(none)");
  /* Every block written is the default provider's; the rest untouched. */
  for (size_t i = 0; i < f.n; i += 16) {
    int untouched = 1;
    for (size_t j = 0; j < 16; ++j) untouched = untouched && f.out[i + j] == 0x5A;
    if (!untouched && memcmp(f.out + i, f.want + i, 16) != 0) {
      CHECK(0, "block at byte %zu is neither untouched nor the ciphertext%s", i,
            memcmp(f.out + i, f.in + i, 16) == 0 ? " (it is the plaintext)" : "");
      break;
    }
  }
  faulted_end(&f);
  g_fallback = 1;
  return 0;
}

/* load_with loads ornith into a new library context from a configuration
 * whose provider section has |setting|; returns the provider or NULL, and
 * in |named| whether an error's text holds |text|. */
static OSSL_PROVIDER *load_with(const char *modules, const char *setting, const char *text,
                                OSSL_LIB_CTX **ctx, int *named) {
  char path[] = "/tmp/ornith-cnf-XXXXXX";
  int fd = mkstemp(path);
  FILE *f = fdopen(fd, "w");
  fprintf(f,
          "openssl_conf = init\n[init]\nproviders = prov\n[prov]\nornith = ornith_sect\n"
          "[ornith_sect]\nmodule = %s/ornith.so\n%s\n",
          modules, setting);
  fclose(f);
  *ctx = OSSL_LIB_CTX_new();
  ERR_clear_error();
  int loaded = OSSL_LIB_CTX_load_config(*ctx, path);
  OSSL_PROVIDER *p = loaded ? OSSL_PROVIDER_load(*ctx, "ornith") : NULL;
  unsigned long e;
  const char *data = NULL;
  int flags = 0;
  *named = 0;
  while ((e = ERR_get_error_all(NULL, NULL, NULL, &data, &flags)) != 0)
    if (data && strstr(data, text)) *named = 1;
  remove(path);
  return p;
}

/* Settings the provider refuses to start with, each named in the error,
 * and good ones read back as its parameters. */
static void settings(const char *modules) {
  static const struct {
    const char *setting, *error;
  } bad[] = {
      {"gpu_threshold = 12x", "invalid configuration setting gpu_threshold = 12x"},
      {"gpu-threshold = 4096", "setting gpu-threshold = 4096: the setting is spelt gpu_threshold"},
      {"gpu_fallback = maybe", "invalid configuration setting gpu_fallback = maybe: needs yes or no"},
      {"gpu-fallback = no", "the setting is spelt gpu_fallback"},
      {"gpu_kernel = fast", "invalid configuration setting gpu_kernel = fast: needs bitsliced or tables"},
      {"gpu-kernel = tables", "the setting is spelt gpu_kernel"},
  };
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    OSSL_LIB_CTX *ctx = NULL;
    int named = 0;
    OSSL_PROVIDER *p = load_with(modules, bad[i].setting, bad[i].error, &ctx, &named);
    CHECK(p == NULL, "the provider started with %s", bad[i].setting);
    CHECK(named, "no error \"%s\" for %s", bad[i].error, bad[i].setting);
    OSSL_PROVIDER_unload(p);
    OSSL_LIB_CTX_free(ctx);
  }
  OSSL_LIB_CTX *ctx = NULL;
  int named = 0;
  OSSL_PROVIDER *p = load_with(modules, "gpu_fallback = no\ngpu_kernel = tables\ngpu_threshold = 77",
                               "", &ctx, &named);
  CHECK(p != NULL, "the provider did not start with good settings");
  int fallback = 1;
  const char *kernel = NULL;
  size_t threshold = 0;
  OSSL_PARAM q[4] = {OSSL_PARAM_construct_int("gpu-fallback", &fallback),
                     OSSL_PARAM_construct_utf8_ptr("gpu-kernel", (char **)&kernel, 0),
                     OSSL_PARAM_construct_size_t("gpu-threshold", &threshold), OSSL_PARAM_END};
  CHECK(p && OSSL_PROVIDER_get_params(p, q), "the settings' parameters");
  CHECK(fallback == 0 && kernel && strcmp(kernel, "tables") == 0 && threshold == 77,
        "settings read back as gpu-fallback %d, gpu-kernel %s, gpu-threshold %zu", fallback,
        kernel ? kernel : "(none)", threshold);
  OSSL_PROVIDER_unload(p);
  OSSL_LIB_CTX_free(ctx);
}

/* With ORNITH_EMU_FAULT failing the device's known-answer test: the self
 * test says so, the provider still serves (status 1) on the CPU, exact. */
static void self_test_fault(void) {
  OSSL_PROVIDER *o = OSSL_PROVIDER_load(NULL, "ornith");
  CHECK(OSSL_PROVIDER_self_test(o) == 0, "the self test passed despite %s", getenv("ORNITH_EMU_FAULT"));
  ERR_clear_error();
  int status = 0, usable = 1;
  OSSL_PARAM q[3] = {OSSL_PARAM_construct_int("status", &status),
                     OSSL_PARAM_construct_int("gpu-device-usable", &usable), OSSL_PARAM_END};
  CHECK(OSSL_PROVIDER_get_params(o, q) && status == 1 && usable == 0,
        "after the device's self test failed: status %d, gpu-device-usable %d", status, usable);
  OSSL_PROVIDER_unload(o);
  EVP_CIPHER *mine = EVP_CIPHER_fetch(NULL, "AES-256-ECB", "provider=ornith");
  EVP_CIPHER *theirs = EVP_CIPHER_fetch(NULL, "AES-256-ECB", "provider=default");
  unsigned char key[32], in[4096], a[4096], b[4096];
  fill(key, sizeof key, seed());
  fill(in, sizeof in, seed() + 1);
  CHECK(encrypt_once(theirs, 0, 0, key, NULL, in, a, sizeof in), "default provider");
  CHECK(encrypt_once(mine, 1, 0, key, NULL, in, b, sizeof in), "ornith after the self test failed");
  CHECK(memcmp(a, b, sizeof a) == 0, "ornith after the self test failed differs (seed %llu)",
        (unsigned long long)seed());
  CHECK(counter("cpu-after-failure") == 1, "cpu-after-failure is not 1");
  EVP_CIPHER_free(mine);
  EVP_CIPHER_free(theirs);
}

/* The module whose CPU known-answer test fails (ornith_kat_fault_provider):
 * loaded, status 0, no cipher, the self test failing again. */
static void cpu_self_test_fails(void) {
  OSSL_PROVIDER *o = OSSL_PROVIDER_load(NULL, "ornith");
  CHECK(o != NULL, "the module did not load");
  if (!o) return;
  int status = 1;
  OSSL_PARAM q[2] = {OSSL_PARAM_construct_int("status", &status), OSSL_PARAM_END};
  CHECK(OSSL_PROVIDER_get_params(o, q) && status == 0, "status %d after a failed self test", status);
  EVP_CIPHER *c = EVP_CIPHER_fetch(NULL, "AES-128-ECB", "provider=ornith");
  CHECK(c == NULL, "a cipher was offered after a failed self test");
  EVP_CIPHER_free(c);
  CHECK(OSSL_PROVIDER_self_test(o) == 0, "the self test passed again");
  ERR_clear_error();
  OSSL_PROVIDER_unload(o);
}

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "cpu-self-test-fails") == 0) {
    cpu_self_test_fails();
    if (failures == 0) printf("passed\n");
    return failures ? 1 : 0;
  }
  OSSL_PROVIDER *d = OSSL_PROVIDER_load(NULL, "default");
  OSSL_PROVIDER *o = OSSL_PROVIDER_load(NULL, "ornith");
  CHECK(d && o, "loading the providers");
  if (!d || !o) return 1;
  if (argc > 1 && strcmp(argv[1], "fault") == 0) {
    fault();
  } else if (argc > 1 && strcmp(argv[1], "fallback") == 0) {
    fallback();
  } else if (argc > 1 && strcmp(argv[1], "self-test-fault") == 0) {
    self_test_fault();
  } else if (argc > 1 && strcmp(argv[1], "model") == 0) {
    CHECK(vectors_on_device(), "the provider sees no device");
  } else {
    vector_and_random();
    const char *modules = getenv("OPENSSL_MODULES");
    if (modules) settings(modules);
  }
  OSSL_PROVIDER_unload(o);
  OSSL_PROVIDER_unload(d);
  if (failures == 0) printf("passed\n");
  return failures ? 1 : 0;
}
