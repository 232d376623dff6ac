/* The C test programs' checks and seeded data: CHECK counts a failure and
 * prints it (with the process id, for forked children, and OpenSSL's error
 * queue); seed() is ORNITH_TEST_SEED or the program's C_CHECKS_SEED; fill
 * writes seeded bytes; counter_of reads one of ornith's counters. */
#ifndef ORNITH_PROVIDER_TESTS_C_CHECKS_H
#define ORNITH_PROVIDER_TESTS_C_CHECKS_H

#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int failures = 0;
#define CHECK(cond, ...)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      fprintf(stderr, "FAIL (pid %d) %s:%d: ", (int)getpid(), __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                                                 \
      fprintf(stderr, "\n");                                                        \
      ERR_print_errors_fp(stderr);                                                  \
      failures++;                                                                   \
    }                                                                               \
  } while (0)

static uint64_t seed(void) {
  const char *env = getenv("ORNITH_TEST_SEED");
  return env ? strtoull(env, NULL, 0) : C_CHECKS_SEED;
}

static void fill(unsigned char *p, size_t n, uint64_t s) {
  for (size_t i = 0; i < n; ++i) {
    s = s * 6364136223846793005u + 1442695040888963407u;
    p[i] = (unsigned char)(s >> 56);
  }
}

/* counter_of reads a counter of ornith in the library context |lib|. */
static uint64_t counter_of(OSSL_LIB_CTX *lib, const char *name) {
  uint64_t v = 0;
  OSSL_PARAM q[2] = {OSSL_PARAM_construct_uint64(name, &v), OSSL_PARAM_END};
  OSSL_PROVIDER *p = OSSL_PROVIDER_load(lib, "ornith");
  CHECK(p && OSSL_PROVIDER_get_params(p, q), "reading %s", name);
  OSSL_PROVIDER_unload(p);
  return v;
}

#endif
