// model_library_kernel: one launch of the library's kernel for the GPU
// model's throughput figures (bench/model/model_throughput.py).
//
//   model_library_kernel ecb|ctr BITS BLOCKS
// encrypts BLOCKS pseudo-random blocks with a pseudo-random BITS-bit key
// through the key object (encrypt_ecb, or encrypt_ctr from a counter whose
// low half carries inside the range), apart, in one launch; checks the
// result against OpenSSL's EVP and prints "result: exact" or "result:
// FAILED" with the first differing byte (exit status 1). The inputs are
// those of model_shared_tables for the same arguments.
#include <cuda_runtime.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ornith/gpu/aes.h"

namespace {

std::vector<unsigned char> evp(const char *name, const std::vector<unsigned char> &key,
                               const unsigned char *iv, const std::vector<unsigned char> &in) {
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

bool ok(cudaError_t e, const char *what) {
  if (e == cudaSuccess) return true;
  std::fprintf(stderr, "%s: %s\n", what, cudaGetErrorString(e));
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  const bool ctr = argc == 4 && std::strcmp(argv[1], "ctr") == 0;
  const unsigned bits = argc == 4 ? std::strtoul(argv[2], nullptr, 10) : 0;
  const unsigned long n = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 0;
  if ((!ctr && (argc != 4 || std::strcmp(argv[1], "ecb") != 0)) ||
      (bits != 128 && bits != 192 && bits != 256) || n == 0) {
    std::fprintf(stderr, "usage: model_library_kernel ecb|ctr 128|192|256 BLOCKS\n");
    return 2;
  }
  std::mt19937_64 rng(20261221 + bits + ctr);
  std::vector<unsigned char> key(bits / 8), data(16 * n);
  for (auto &b : key) b = static_cast<unsigned char>(rng());
  for (auto &b : data) b = static_cast<unsigned char>(rng());
  // The low half carries at block n / 2.
  const unsigned long high = 0x0123456789abcdef, low = ~0ul - n / 2 + 1;
  unsigned char iv[16];
  for (int k = 0; k < 8; ++k) iv[k] = high >> (56 - 8 * k), iv[8 + k] = low >> (56 - 8 * k);

  AES aes(key.data(), bits);
  if (aes.deviceRoundKeys == nullptr) {
    std::fprintf(stderr, "the key object's device allocation failed\n");
    return 1;
  }
  unsigned char *din = nullptr, *dout = nullptr, *dcounter = nullptr;
  if (!ok(cudaMalloc(&din, data.size()), "cudaMalloc") ||
      !ok(cudaMalloc(&dout, data.size()), "cudaMalloc") ||
      !ok(cudaMalloc(&dcounter, sizeof iv), "cudaMalloc"))
    return 1;
  cudaMemcpy(din, data.data(), data.size(), cudaMemcpyHostToDevice);
  cudaMemcpy(dcounter, iv, sizeof iv, cudaMemcpyHostToDevice);
  if (ctr)
    aes.encrypt_ctr(dcounter, din, dout, n, nullptr);
  else
    aes.encrypt_ecb(din, dout, n, nullptr);
  if (!ok(cudaDeviceSynchronize(), "kernel")) return 1;
  std::vector<unsigned char> got(data.size());
  if (!ok(cudaMemcpy(got.data(), dout, got.size(), cudaMemcpyDeviceToHost), "cudaMemcpy")) return 1;

  const std::string name = "AES-" + std::to_string(bits) + (ctr ? "-CTR" : "-ECB");
  const std::vector<unsigned char> want = evp(name.c_str(), key, ctr ? iv : nullptr, data);
  for (size_t i = 0; i < want.size(); ++i)
    if (got[i] != want[i]) {
      std::printf("result: FAILED: %s, byte %zu of %zu: 0x%02x, want 0x%02x\n", name.c_str(), i,
                  want.size(), got[i], want[i]);
      return 1;
    }
  std::printf("result: exact (%s, %lu blocks, against OpenSSL)\n", name.c_str(), n);
  return 0;
}
