/* A prefork server on the provider: the parent encrypts through the device,
 * then forks; each child (and its child, to depth 3) encrypts through EVP
 * with the context it inherited mid-stream and with new ones, and must
 * finish, exact against the default provider, on the CPU, with the fork
 * counted; a child context with gpu-fallback off fails with "GPU failure".
 * Then a pool of workers, each forked after the parent used the device,
 * serves requests (new contexts, and random bytes from a library context
 * whose DRBG fetches ornith's AES through default_properties).
 * A child that hangs is killed by its alarm and fails the test.
 *   fork_test      (OPENSSL_MODULES: where ornith.so is)
 * Exit status 0: passed; 1: failed; 77: no device (nothing forks after use). */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kBytes = 1 << 16, kDepth = 3, kWorkers = 3, kRequests = 4, kAlarmSeconds = 20 };

#define C_CHECKS_SEED 20270103u
#include "c_checks.h"

static OSSL_PROVIDER *g_ornith;
static EVP_CIPHER *g_mine, *g_theirs;
static unsigned char g_key[32], g_iv[16], g_in[kBytes];

static uint64_t counter(const char *name) { return counter_of(NULL, name); }

/* context: a new AES-256-CTR context of |cipher| on the device (threshold
 * 0, ornith only) from the counter block g_iv. */
static EVP_CIPHER_CTX *context(EVP_CIPHER *cipher, int fallback) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  size_t threshold = 0;
  OSSL_PARAM p[3] = {OSSL_PARAM_construct_size_t("gpu-threshold", &threshold),
                     OSSL_PARAM_construct_int("gpu-fallback", &fallback), OSSL_PARAM_END};
  if (cipher == g_theirs) p[0] = OSSL_PARAM_construct_end();
  CHECK(EVP_EncryptInit_ex2(ctx, cipher, g_key, g_iv, p), "init");
  return ctx;
}

/* update: |n| bytes of g_in through |ctx|; true if it succeeded. */
static int update(EVP_CIPHER_CTX *ctx, unsigned char *out, size_t n) {
  int outl = 0;
  return EVP_EncryptUpdate(ctx, out, &outl, g_in, (int)n) && (size_t)outl == n;
}

/* The same stream on the default provider, |updates| updates of kBytes in. */
static void expected(unsigned char *out, int updates) {
  EVP_CIPHER_CTX *ctx = context(g_theirs, 1);
  for (int i = 0; i < updates; ++i) CHECK(update(ctx, out, kBytes), "default provider");
  EVP_CIPHER_CTX_free(ctx);
}

/* child_work: in a child forked after the device was used, at |depth|:
 * the inherited context |inherited| (one update done) goes on, a new one
 * runs, both exact; one with gpu-fallback off fails. Then forks the next. */
static void child_work(EVP_CIPHER_CTX *inherited, int depth) {
  static unsigned char got[kBytes], want[kBytes];
  int forked = 0;
  OSSL_PARAM q[2] = {OSSL_PARAM_construct_int("forked-after-device-use", &forked), OSSL_PARAM_END};
  CHECK(OSSL_PROVIDER_get_params(g_ornith, q) && forked == 1, "depth %d: the fork is not seen", depth);
  const uint64_t before = counter("cpu-after-fork");
  CHECK(update(inherited, got, kBytes), "depth %d: the inherited context", depth);
  expected(want, depth + 1);
  CHECK(memcmp(got, want, kBytes) == 0, "depth %d: the inherited context differs (seed %llu)", depth,
        (unsigned long long)seed());
  EVP_CIPHER_CTX *fresh = context(g_mine, 1);
  CHECK(update(fresh, got, kBytes), "depth %d: a new context", depth);
  expected(want, 1);
  CHECK(memcmp(got, want, kBytes) == 0, "depth %d: a new context differs (seed %llu)", depth,
        (unsigned long long)seed());
  EVP_CIPHER_CTX_free(fresh);
  CHECK(counter("cpu-after-fork") == before + 2, "depth %d: cpu-after-fork %llu, not %llu", depth,
        (unsigned long long)counter("cpu-after-fork"), (unsigned long long)before + 2);
  EVP_CIPHER_CTX *strict = context(g_mine, 0);
  ERR_clear_error();
  CHECK(!update(strict, got, kBytes), "depth %d: gpu-fallback off ran after the fork", depth);
  const char *reason = ERR_reason_error_string(ERR_peek_last_error());
  CHECK(reason && strcmp(reason, "GPU failure") == 0, "depth %d: the error is \"%s\"", depth,
        reason ? reason : "(none)");
  ERR_clear_error();
  EVP_CIPHER_CTX_free(strict);
}

/* run_child forks, runs |body| in the child with |depth| and returns its
 * result: 1 if it exited with 0 before its alarm. */
static int run_child(void (*body)(EVP_CIPHER_CTX *, int), EVP_CIPHER_CTX *ctx, int depth);

static void descend(EVP_CIPHER_CTX *ctx, int depth) {
  child_work(ctx, depth);
  if (depth < kDepth) {
    /* The next generation inherits this one's context, one update on. */
    CHECK(run_child(descend, ctx, depth + 1), "depth %d did not finish", depth + 1);
  }
}

static int run_child(void (*body)(EVP_CIPHER_CTX *, int), EVP_CIPHER_CTX *ctx, int depth) {
  fflush(NULL);
  const pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    alarm(kAlarmSeconds);
    failures = 0;
    body(ctx, depth);
    fflush(NULL);
#ifdef ORNITH_TEST_SANITIZED
    /* LeakSanitizer at a child's exit cannot see the parent's threads
     * (the emulated device's), so what only they hold looks leaked; and the
     * device objects a child abandons are leaked on purpose. */
    _exit(failures ? 1 : 0);
#else
    exit(failures ? 1 : 0);
#endif
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 0;
  if (WIFSIGNALED(status))
    fprintf(stderr, "FAIL: child %d died of signal %d%s\n", depth, WTERMSIG(status),
            WTERMSIG(status) == SIGALRM ? " (its alarm: it hung)" : "");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* A worker of the pool: requests on new contexts and random bytes through
 * a library context whose DRBG prefers ornith's AES on the device. */
static OSSL_LIB_CTX *g_drbg_ctx;

static void worker(EVP_CIPHER_CTX *unused, int number) {
  (void)unused;
  static unsigned char got[kBytes], want[kBytes];
  expected(want, 1);
  for (int r = 0; r < kRequests; ++r) {
    EVP_CIPHER_CTX *ctx = context(g_mine, 1);
    CHECK(update(ctx, got, kBytes) && memcmp(got, want, kBytes) == 0,
          "worker %d, request %d (seed %llu)", number, r, (unsigned long long)seed());
    EVP_CIPHER_CTX_free(ctx);
    CHECK(RAND_bytes_ex(g_drbg_ctx, got, kBytes, 0) == 1, "worker %d: random bytes", number);
  }
  CHECK(counter_of(g_drbg_ctx, "cpu-after-fork") > 0, "worker %d: the DRBG's ornith counted no fork",
        number);
}

/* drbg_context: a library context configured as the documents' example
 * with default_properties preferring ornith, at threshold 0. */
static OSSL_LIB_CTX *drbg_context(const char *modules) {
  char path[] = "/tmp/ornith-fork-cnf-XXXXXX";
  FILE *f = fdopen(mkstemp(path), "w");
  fprintf(f,
          "openssl_conf = init\n[init]\nproviders = prov\nalg_section = algs\n"
          "[prov]\ndefault = default_sect\nornith = ornith_sect\n[default_sect]\nactivate = 1\n"
          "[ornith_sect]\nmodule = %s/ornith.so\nactivate = 1\ngpu_threshold = 0\n"
          "[algs]\ndefault_properties = ?provider=ornith\n",
          modules);
  fclose(f);
  OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
  CHECK(ctx && OSSL_LIB_CTX_load_config(ctx, path), "the DRBG's configuration");
  remove(path);
  return ctx;
}

int main(void) {
  const char *modules = getenv("OPENSSL_MODULES");
  OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(NULL, "default");
  g_ornith = OSSL_PROVIDER_load(NULL, "ornith");
  CHECK(modules && deflt && g_ornith, "loading the providers (OPENSSL_MODULES)");
  if (failures) return 1;
  int device = 0;
  OSSL_PARAM q[2] = {OSSL_PARAM_construct_int("gpu-device", &device), OSSL_PARAM_END};
  CHECK(OSSL_PROVIDER_get_params(g_ornith, q), "gpu-device");
  if (!device) {
    printf("skipped: no CUDA device, so no process forks after using one\n");
    return 77;
  }
  g_mine = EVP_CIPHER_fetch(NULL, "AES-256-CTR", "provider=ornith");
  g_theirs = EVP_CIPHER_fetch(NULL, "AES-256-CTR", "provider=default");
  fill(g_key, sizeof g_key, seed());
  fill(g_iv, sizeof g_iv, seed() + 1);
  fill(g_in, sizeof g_in, seed() + 2);
  static unsigned char got[kBytes], want[kBytes];
  /* The parent: one update through the device, left open for the children. */
  EVP_CIPHER_CTX *ctx = context(g_mine, 1);
  CHECK(update(ctx, got, kBytes), "the parent's update");
  expected(want, 1);
  CHECK(memcmp(got, want, kBytes) == 0, "the parent's update differs (seed %llu)",
        (unsigned long long)seed());
  CHECK(counter("device-calls") == 1, "the parent did not use the device");
  g_drbg_ctx = drbg_context(modules);
  unsigned char random[kBytes];
  CHECK(RAND_bytes_ex(g_drbg_ctx, random, kBytes, 0) == 1, "the parent's random bytes");
  CHECK(counter_of(g_drbg_ctx, "device-calls") > 0, "the parent's DRBG did not use ornith's device path");
  CHECK(run_child(descend, ctx, 1), "the children (depth 1 to %d) did not all finish", kDepth);
  /* The prefork pool. */
  for (int w = 0; w < kWorkers; ++w) CHECK(run_child(worker, NULL, w), "worker %d did not finish", w);
  /* The parent itself still runs on the device. */
  CHECK(update(ctx, got, kBytes), "the parent after the forks");
  expected(want, 2);
  CHECK(memcmp(got, want, kBytes) == 0, "the parent after the forks differs");
  CHECK(counter("cpu-after-fork") == 0, "the parent counted a fork");
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(g_mine);
  EVP_CIPHER_free(g_theirs);
  OSSL_LIB_CTX_free(g_drbg_ctx);
  OSSL_PROVIDER_unload(g_ornith);
  OSSL_PROVIDER_unload(deflt);
  if (failures == 0) printf("passed\n");
  return failures ? 1 : 0;
}
