// threshold_bench: the provider's two paths through EVP, one update of each
// size, the CPU (threshold above the size) against the device (threshold
// 0), for the default threshold's choice. Prints, per cipher and size, the
// median time of an update on each path and its throughput, the device
// path's fixed cost (its time for one block) and the size from which the
// CPU alone takes at least that long: below it the device cannot win,
// whatever its throughput.
//   threshold_bench [repetitions]   (OPENSSL_MODULES: where ornith.so is)
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// median_seconds of |reps| updates of |n| bytes on one context.
double median_seconds(EVP_CIPHER *cipher, size_t threshold, size_t n, int reps) {
  std::vector<unsigned char> in(n, 0x3c), out(n + 16);
  const unsigned char key[32] = {1, 2, 3}, iv[16] = {4, 5, 6};
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_size_t("gpu-threshold", &threshold),
                          OSSL_PARAM_END};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!EVP_EncryptInit_ex2(ctx, cipher, key, iv, params)) std::abort();
  std::vector<double> t;
  for (int r = 0; r < reps + 1; ++r) {  // the first one sets the device path up
    int outl = 0;
    const auto start = Clock::now();
    if (!EVP_EncryptUpdate(ctx, out.data(), &outl, in.data(), static_cast<int>(n))) std::abort();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (r > 0) t.push_back(s);
  }
  EVP_CIPHER_CTX_free(ctx);
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  if (!OSSL_PROVIDER_load(nullptr, "ornith") || !OSSL_PROVIDER_load(nullptr, "default")) {
    std::fprintf(stderr, "threshold_bench: cannot load the providers (OPENSSL_MODULES?)\n");
    return 1;
  }
  for (const char *name : {"AES-128-CTR", "AES-256-CTR", "AES-128-ECB"}) {
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, "provider=ornith");
    const double fixed = median_seconds(cipher, 0, 16, reps);
    std::printf("%s: device path, one block: %.1f us\n", name, fixed * 1e6);
    std::printf("%10s %12s %10s %12s %10s\n", "bytes", "CPU us", "CPU GB/s", "device us",
                "device GB/s");
    size_t bound = 0;
    for (size_t n = 4096; n <= (size_t{64} << 20); n *= 4) {
      const double cpu = median_seconds(cipher, SIZE_MAX - 1, n, reps);
      const double dev = median_seconds(cipher, 0, n, reps);
      std::printf("%10zu %12.1f %10.3f %12.1f %10.3f\n", n, cpu * 1e6, n / cpu / 1e9, dev * 1e6,
                  n / dev / 1e9);
      if (!bound && cpu >= fixed) bound = n;
    }
    std::printf("%s: the CPU alone takes the device path's fixed cost from about %zu bytes\n\n",
                name, bound);
    EVP_CIPHER_free(cipher);
  }
  return 0;
}
