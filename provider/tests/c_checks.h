/* The C test programs' checks and seeded data: CHECK counts a failure and
 * prints it (with the process id, for forked children, and OpenSSL's error
 * queue); seed() is ORNITH_TEST_SEED or the program's C_CHECKS_SEED; fill
 * writes seeded bytes. */
#ifndef ORNITH_PROVIDER_TESTS_C_CHECKS_H
#define ORNITH_PROVIDER_TESTS_C_CHECKS_H

#include <openssl/err.h>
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

#endif
