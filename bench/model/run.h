// run.h: what the GPU model's two throughput programs share: their command
// line and pseudo-random inputs, the check of a runtime call, and the check
// of a launch's output against OpenSSL's EVP. Both programs take the same
// arguments and make the same inputs from them, so their rows compare.
#ifndef ORNITH_BENCH_MODEL_RUN_H
#define ORNITH_BENCH_MODEL_RUN_H

#include <cuda_runtime.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace model {

// Run: one launch: mode, key size, blocks, and the inputs made for them.
struct Run {
  bool ctr = false;
  unsigned bits = 0;
  unsigned long n = 0;  // blocks
  // The counter block's big-endian halves; the low half carries at n / 2.
  unsigned long high = 0x0123456789abcdef, low = 0;
  unsigned char iv[16] = {};
  std::vector<unsigned char> key, data;
  std::vector<std::string> extra;  // the optional arguments after BLOCKS
  std::string name() const { return "AES-" + std::to_string(bits) + (ctr ? "-CTR" : "-ECB"); }
};

// parse_run: the run "PROGRAM ecb|ctr 128|192|256 BLOCKS [OPTIONAL...]" asks
// for, with its pseudo-random key and data; up to |optional| arguments after
// BLOCKS go to |extra| for the program to read. A bad command line prints
// the usage and exits with status 2.
inline Run parse_run(int argc, char **argv, const char *program, int optional = 0,
                     const char *optional_usage = "") {
  Run run;
  const bool count = argc >= 4 && argc <= 4 + optional;
  run.ctr = count && std::strcmp(argv[1], "ctr") == 0;
  run.bits = count ? std::strtoul(argv[2], nullptr, 10) : 0;
  run.n = count ? std::strtoul(argv[3], nullptr, 10) : 0;
  if ((!run.ctr && (!count || std::strcmp(argv[1], "ecb") != 0)) ||
      (run.bits != 128 && run.bits != 192 && run.bits != 256) || run.n == 0) {
    std::fprintf(stderr, "usage: %s ecb|ctr 128|192|256 BLOCKS%s\n", program, optional_usage);
    std::exit(2);
  }
  for (int k = 4; k < argc; ++k) run.extra.emplace_back(argv[k]);
  std::mt19937_64 rng(20261221 + run.bits + run.ctr);
  run.key.resize(run.bits / 8);
  run.data.resize(16 * run.n);
  for (auto &b : run.key) b = static_cast<unsigned char>(rng());
  for (auto &b : run.data) b = static_cast<unsigned char>(rng());
  run.low = ~0ul - run.n / 2 + 1;
  for (int k = 0; k < 8; ++k) {
    run.iv[k] = static_cast<unsigned char>(run.high >> (56 - 8 * k));
    run.iv[8 + k] = static_cast<unsigned char>(run.low >> (56 - 8 * k));
  }
  return run;
}

// ok: true for cudaSuccess; otherwise prints WHAT and the error.
inline bool ok(cudaError_t e, const char *what) {
  if (e == cudaSuccess) return true;
  std::fprintf(stderr, "%s: %s\n", what, cudaGetErrorString(e));
  return false;
}

// evp: OpenSSL's encryption of IN by the cipher NAME (no padding); exits
// with status 2 if OpenSSL fails.
inline std::vector<unsigned char> evp(const char *name, const std::vector<unsigned char> &key,
                                      const unsigned char *iv,
                                      const std::vector<unsigned char> &in) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> out(in.size() + 16);
  int n = 0;
  const EVP_CIPHER *cipher = EVP_get_cipherbyname(name);
  if (!ctx || !cipher || !EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv) ||
      !EVP_CIPHER_CTX_set_padding(ctx, 0) ||
      !EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()))) {
    std::fprintf(stderr, "EVP %s failed\n", name);
    std::exit(2);
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  return out;
}

// DeviceRun: the run's input, output and counter block in device memory.
// upload checks that the key object holds its device schedule
// (|round_keys|, its deviceRoundKeys), allocates them and copies the input
// and the counter block there (false, with what failed printed); finish
// waits for the launch, copies the output back and checks it (check_run),
// returning the program's exit status.
struct DeviceRun {
  unsigned char *in = nullptr, *out = nullptr, *counter = nullptr;
  bool upload(const Run &run, const void *round_keys);
  int finish(const Run &run) const;
};

// check_run: compares the launch's output GOT with OpenSSL's and prints
// "result: exact" or "result: FAILED" with the first differing byte; returns
// the program's exit status (0 or 1).
inline int check_run(const Run &run, const std::vector<unsigned char> &got) {
  const std::string name = run.name();
  const std::vector<unsigned char> want =
      evp(name.c_str(), run.key, run.ctr ? run.iv : nullptr, run.data);
  for (size_t i = 0; i < want.size(); ++i)
    if (got[i] != want[i]) {
      std::printf("result: FAILED: %s, byte %zu of %zu: 0x%02x, want 0x%02x\n", name.c_str(), i,
                  want.size(), got[i], want[i]);
      return 1;
    }
  std::printf("result: exact (%s, %lu blocks, against OpenSSL)\n", name.c_str(), run.n);
  return 0;
}

inline bool DeviceRun::upload(const Run &run, const void *round_keys) {
  if (round_keys == nullptr) {
    std::fprintf(stderr, "the key object's device allocation failed\n");
    return false;
  }
  if (!ok(cudaMalloc(&in, run.data.size()), "cudaMalloc") ||
      !ok(cudaMalloc(&out, run.data.size()), "cudaMalloc") ||
      !ok(cudaMalloc(&counter, sizeof run.iv), "cudaMalloc"))
    return false;
  return ok(cudaMemcpy(in, run.data.data(), run.data.size(), cudaMemcpyHostToDevice), "cudaMemcpy") &&
         ok(cudaMemcpy(counter, run.iv, sizeof run.iv, cudaMemcpyHostToDevice), "cudaMemcpy");
}

inline int DeviceRun::finish(const Run &run) const {
  if (!ok(cudaDeviceSynchronize(), "kernel")) return 1;
  std::vector<unsigned char> got(run.data.size());
  if (!ok(cudaMemcpy(got.data(), out, got.size(), cudaMemcpyDeviceToHost), "cudaMemcpy")) return 1;
  return check_run(run, got);
}

}  // namespace model

#endif
