// cpu_path_bench: ornith's CPU path against OpenSSL's default provider,
// side by side, through EVP as a program calls it: one context per cipher,
// EVP_EncryptUpdate of N bytes in a loop (what `openssl speed -evp` does),
// for the six ciphers and the sizes of small records and packets. ornith's
// contexts get a GPU threshold above every size, so every update runs on
// its CPU path. Each benchmark is BM_<provider>/<cipher>/<bytes>, the two
// providers' benchmarks of a cipher and size one after the other; run with
// repetitions in random interleaving (cpu_path_table.py says how), so that
// the machine's drift reaches both alike.
//   OPENSSL_MODULES=DIR cpu_path_bench [Google Benchmark options]
// provider/bench/cpu_path_table.py makes the documents' table of its JSON.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr const char *kCiphers[] = {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR",
                                    "AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
constexpr size_t kSizes[] = {16, 64, 256, 1024, 8192, 16384};
// One buffer for every benchmark, so that the two providers' runs of a size
// touch the same memory at the same alignment.
alignas(64) unsigned char g_buf[16384 + 16];

void update_loop(benchmark::State &state, const char *provider, const char *name, size_t n) {
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, (std::string("provider=") + provider).c_str());
  if (!cipher) {
    state.SkipWithError("the cipher cannot be fetched (OPENSSL_MODULES?)");
    return;
  }
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  const unsigned char key[32] = {1, 2, 3}, iv[16] = {4, 5, 6};
  size_t threshold = SIZE_MAX;
  OSSL_PARAM ornith[2] = {OSSL_PARAM_construct_size_t("gpu-threshold", &threshold), OSSL_PARAM_END};
  if (!EVP_EncryptInit_ex2(ctx, cipher, key, iv, std::string(provider) == "ornith" ? ornith : nullptr)) {
    state.SkipWithError("init failed");
    return;
  }
  int outl = 0;
  for (auto _ : state) {
    if (!EVP_EncryptUpdate(ctx, g_buf, &outl, g_buf, static_cast<int>(n))) {
      state.SkipWithError("update failed");
      break;
    }
    benchmark::DoNotOptimize(g_buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

}  // namespace

int main(int argc, char **argv) {
  if (!OSSL_PROVIDER_load(nullptr, "default") || !OSSL_PROVIDER_load(nullptr, "ornith")) {
    std::fprintf(stderr, "cpu_path_bench: cannot load the providers (OPENSSL_MODULES?)\n");
    return 1;
  }
  for (const char *cipher : kCiphers)
    for (size_t n : kSizes)
      for (const char *provider : {"default", "ornith"})
        benchmark::RegisterBenchmark(
            ("BM_" + std::string(provider) + "/" + cipher + "/" + std::to_string(n)).c_str(),
            [=](benchmark::State &s) { update_loop(s, provider, cipher, n); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
