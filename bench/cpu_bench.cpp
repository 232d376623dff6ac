// CPU helpers against bare OpenSSL loops on the same buffers:
//   BM_EncryptUpdate vs BM_BareEvpUpdate   (the wrapper should cost nothing)
//   BM_Construct/<offset>                  (same cost for every offset)
//   BM_EcbEncBlocks vs BM_BareAesEncrypt
#include <benchmark/benchmark.h>
#include <openssl/aes.h>
#include <openssl/evp.h>

#include <vector>

#include "ornith/cpu/aes.h"
#include "ornith/cpu/ctr.h"

namespace {

// Times the AES-128 wrappers and the OpenSSL calls beneath them on buffers of the same sizes and
// fill. Keys, contexts and buffers are set up before the timed loop, except in BM_Construct, where
// the set-up is what is timed. The buffers are encrypted in place, so each iteration works on the
// output of the one before. The byte counts set after the loops turn the times into throughput.
const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kCounter[16] = {0};

void BM_EncryptUpdate(benchmark::State &state) {
  std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)), 7);
  // One stream serves the whole run: its counter moves on from iteration to iteration and no
  // iteration pays for keying.
  CtrEncrypter enc(kKey, kCounter, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(enc.encrypt_update(buf.data(), buf.size(), buf.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_BareEvpUpdate(benchmark::State &state) {
  std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)), 7);
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, kKey, kCounter, nullptr);
  for (auto _ : state) {
    int n = 0;
    // The length is an int here; the largest registered size, 16 MiB, fits in one call.
    benchmark::DoNotOptimize(EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(),
                                               static_cast<int>(buf.size())));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_Construct(benchmark::State &state) {
  // With a 64-bit long, 0 skips nothing, 15 only discards 15 key-stream bytes, 2^40 only advances
  // the counter by 2^36 blocks, and ~0ul does both: 2^60 - 1 blocks and 15 bytes.
  const unsigned long offsets[] = {0, 15, 1ul << 40, ~0ul};
  const unsigned long offset = offsets[state.range(0)];
  for (auto _ : state) {
    CtrEncrypter enc(kKey, kCounter, offset);
    benchmark::DoNotOptimize(&enc);
  }
  state.SetLabel("offset " + std::to_string(offset));
}

void BM_EcbEncBlocks(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0)) / 16;
  std::vector<__m128i> blocks(n, _mm_set1_epi8(3));
  const AES aes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(kKey)));
  for (auto _ : state) {
    aes.ecb_enc_blocks(blocks.data(), n, blocks.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 16));
}

void BM_BareAesEncrypt(benchmark::State &state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> buf(bytes, 3);
  AES_KEY key;
  AES_set_encrypt_key(kKey, 128, &key);
  for (auto _ : state) {
    // Steps by whole blocks, so the size must be a multiple of 16, as the registered ones are.
    for (size_t at = 0; at < bytes; at += 16) AES_encrypt(buf.data() + at, buf.data() + at, &key);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_EncryptUpdate)->RangeMultiplier(4)->Range(64, 16 << 20);
BENCHMARK(BM_BareEvpUpdate)->RangeMultiplier(4)->Range(64, 16 << 20);
// The arguments are indexes into offsets, so the upper bound must follow the array's length.
BENCHMARK(BM_Construct)->DenseRange(0, 3);
BENCHMARK(BM_EcbEncBlocks)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK(BM_BareAesEncrypt)->RangeMultiplier(16)->Range(16, 1 << 20);

}  // namespace

BENCHMARK_MAIN();
