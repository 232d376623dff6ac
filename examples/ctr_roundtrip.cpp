// A first program with libornith: AES-256-CTR on the device with the GPU key
// object, checked against OpenSSL on the CPU.
//
//   ctr_roundtrip [MiB]    (default 256)
//
// Builds a key, copies a random buffer to the device, encrypts it with
// encrypt_ctr on a stream, decrypts it again, and compares the ciphertext
// with OpenSSL's AES-256-CTR and the round trip with the original.
#include <cuda_runtime.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ornith/gpu/aes.h"

namespace {

int fail(const char *what) {
  std::fprintf(stderr, "ctr_roundtrip: %s\n", what);
  return 1;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char **argv) {
  const unsigned long mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  if (mib == 0) return fail("size must be a positive number of MiB");
  const unsigned long bytes = mib << 20, blocks = bytes / 16;

#ifdef ORNITH_EMULATED_DEVICE
  std::printf("device: emulated (CPU threads); timings are the emulator's\n");
#else
  int devices = 0;
  const cudaError_t e = cudaGetDeviceCount(&devices);
  if (e != cudaSuccess || devices == 0) {
    std::fprintf(stderr, "ctr_roundtrip: no CUDA device (%s)\n", cudaGetErrorString(e));
    return 1;
  }
  std::printf("device: CUDA GPU (%d present)\n", devices);
#endif

  unsigned char key[32], counter[16];
  std::vector<unsigned char> plain(bytes), back(bytes), cipher(bytes);
  if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(counter, sizeof counter) != 1 ||
      RAND_bytes(plain.data(), static_cast<int>(bytes)) != 1)
    return fail("RAND_bytes failed");

  AES aes(key, 256);  // throws std::invalid_argument for a bad size only
  unsigned char *d_data = nullptr, *d_counter = nullptr;
  if (cudaMalloc(&d_data, bytes) != cudaSuccess || cudaMalloc(&d_counter, 16) != cudaSuccess)
    return fail("cudaMalloc failed");
  cudaMemcpy(d_data, plain.data(), bytes, cudaMemcpyHostToDevice);
  cudaMemcpy(d_counter, counter, 16, cudaMemcpyHostToDevice);
  cudaStream_t stream;
  cudaStreamCreate(&stream);

  // Encrypt in place on the device; the call only queues the kernel.
  auto t = std::chrono::steady_clock::now();
  aes.encrypt_ctr(d_counter, d_data, d_data, blocks, stream);
  cudaStreamSynchronize(stream);
  const double enc = seconds_since(t);
  cudaMemcpy(cipher.data(), d_data, bytes, cudaMemcpyDeviceToHost);

  // Decrypting is the same operation.
  t = std::chrono::steady_clock::now();
  aes.encrypt_ctr(d_counter, d_data, d_data, blocks, stream);
  cudaStreamSynchronize(stream);
  const double dec = seconds_since(t);
  cudaMemcpy(back.data(), d_data, bytes, cudaMemcpyDeviceToHost);
  const cudaError_t status = cudaGetLastError();
  if (status != cudaSuccess) return fail(cudaGetErrorString(status));

  // OpenSSL's AES-256-CTR over the same data (through libornith's export).
  std::vector<unsigned char> reference(bytes);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER *evp = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  bool ok = ctx && evp && EVP_EncryptInit_ex2(ctx, evp, key, counter, nullptr);
  for (unsigned long at = 0; ok && at < bytes; at += 1ul << 30) {
    int n = 0;
    const unsigned long piece = bytes - at < (1ul << 30) ? bytes - at : 1ul << 30;
    ok = EVP_EncryptUpdate(ctx, reference.data() + at, &n, plain.data() + at,
                           static_cast<int>(piece));
  }
  EVP_CIPHER_free(evp);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail("OpenSSL reference failed");

  const bool matches = std::memcmp(cipher.data(), reference.data(), bytes) == 0;
  const bool round_trip = std::memcmp(back.data(), plain.data(), bytes) == 0;
  std::printf("AES-256-CTR over %lu MiB (%lu blocks), in place on one stream\n", mib, blocks);
  std::printf("  encrypt: %.3f s, %.2f GB/s\n", enc, bytes / enc / 1e9);
  std::printf("  decrypt: %.3f s, %.2f GB/s\n", dec, bytes / dec / 1e9);
  std::printf("  ciphertext equals OpenSSL's AES-256-CTR: %s\n", matches ? "yes" : "NO");
  std::printf("  decrypted equals the original: %s\n", round_trip ? "yes" : "NO");

  cudaStreamDestroy(stream);
  cudaFree(d_data);
  cudaFree(d_counter);
  return matches && round_trip ? 0 : 1;
}
