// The library's API run on the GPU model (GPGPU-Sim), against OpenSSL: the
// key object with encrypt, encrypt_ecb and encrypt_ctr for each key size
// (the six kernel instances), in place and apart, and the one-shot CTR
// functions. Each test is its own simulated process (run_model.sh), so the
// inputs are small: a simulated AES block costs about 15 ms.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "ornith/gpu/aes.h"
#include "ornith/gpu/ctr_gpu.h"
#include "support.h"
#include "vectors.h"

namespace {

using test::Bytes;
using test::DeviceBuffer;
using test::hex;

// Blocks per launch: two thread blocks of 512 threads, the second with one
// warp partly busy (8 threads), so both thread coordinates count.
constexpr unsigned long kBlocks = 520;
constexpr size_t kBytes = kBlocks * 16;

// A counter whose low 64 bits carry into the high half at block 515 of a
// launch (in the second thread block), and one that wraps past 2^128 at
// block 1.
const Bytes kNearCarry = hex("0123456789abcdef fffffffffffffdfd");
const Bytes kAllOnes = hex("ffffffffffffffff ffffffffffffffff");

// The FIPS-197 C example of each key size (C.1, C.2, C.3).
const vectors::Block &fips(size_t key_bytes) {
  return vectors::kFips197[1 + (key_bytes - 16) / 8];
}

// Compares byte strings; a mismatch says how many bytes differ and where
// the first is, not the whole buffers.
#define EXPECT_SAME(got, want) EXPECT_TRUE(same_bytes(got, want))
::testing::AssertionResult same_bytes(const Bytes &got, const Bytes &want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " bytes, want " << want.size();
  size_t differ = 0, first = 0;
  for (size_t i = got.size(); i-- > 0;)
    if (got[i] != want[i]) ++differ, first = i;
  if (differ == 0) return ::testing::AssertionSuccess();
  char at[64];
  std::snprintf(at, sizeof at, "byte %zu (block %zu): 0x%02x, want 0x%02x", first, first / 16,
                got[first], want[first]);
  return ::testing::AssertionFailure() << differ << " of " << got.size()
                                       << " bytes differ, the first at " << at;
}

struct Inputs {
  Bytes key, data;
};
Inputs inputs(size_t key_bytes) {
  std::mt19937_64 rng(test::seed() + key_bytes);
  Inputs in;
  in.key = test::random_bytes(rng, key_bytes);
  in.data = test::random_bytes(rng, kBytes);
  return in;
}

// The key object keyed from |key|, with its device copy made.
void expect_keyed(const AES &aes, size_t key_bytes) {
  ASSERT_NE(aes.deviceRoundKeys, nullptr) << "device allocation failed";
  EXPECT_EQ(aes.rounds, 6 + key_bytes / 4);
}

void ecb(size_t key_bytes) {
  SCOPED_TRACE(test::seed_trace());
  // encrypt: the published block.
  const vectors::Block &v = fips(key_bytes);
  AES published(hex(v.key).data(), static_cast<unsigned>(key_bytes));
  expect_keyed(published, key_bytes);
  DeviceBuffer block(hex(v.plaintext)), block_out(16);
  published.encrypt(block.get(), block_out.get(), nullptr);
  EXPECT_SAME(block_out.download(), hex(v.ciphertext)) << v.name;

  // encrypt_ecb apart and in place, against EVP.
  const Inputs in = inputs(key_bytes);
  AES aes(in.key.data(), static_cast<unsigned>(key_bytes * 8));
  expect_keyed(aes, key_bytes);
  const Bytes want = test::evp(test::evp_name(key_bytes, false), in.key, {}, in.data);
  DeviceBuffer src(in.data), dst(kBytes);
  aes.encrypt_ecb(src.get(), dst.get(), kBlocks, nullptr);
  EXPECT_SAME(dst.download(), want) << "apart";
  EXPECT_SAME(src.download(), in.data) << "input changed";
  aes.encrypt_ecb(src.get(), src.get(), kBlocks, nullptr);
  EXPECT_SAME(src.download(), want) << "in place";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

void ctr(size_t key_bytes) {
  SCOPED_TRACE(test::seed_trace());
  const Inputs in = inputs(key_bytes);
  AES aes(in.key.data(), static_cast<unsigned>(key_bytes));
  expect_keyed(aes, key_bytes);
  const char *name = test::evp_name(key_bytes, true);
  DeviceBuffer src(in.data), dst(kBytes), near_carry(kNearCarry), all_ones(kAllOnes);
  aes.encrypt_ctr(near_carry.get(), src.get(), dst.get(), kBlocks, nullptr);
  EXPECT_SAME(dst.download(), test::evp(name, in.key, kNearCarry, in.data))
      << "apart, carry into the high half";
  aes.encrypt_ctr(all_ones.get(), src.get(), src.get(), kBlocks, nullptr);
  EXPECT_SAME(src.download(), test::evp(name, in.key, kAllOnes, in.data))
      << "in place, wrap past 2^128";
  EXPECT_SAME(near_carry.download(), kNearCarry) << "counter changed";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST(Model, Ecb128) { ecb(16); }
TEST(Model, Ecb192) { ecb(24); }
TEST(Model, Ecb256) { ecb(32); }
TEST(Model, Ctr128) { ctr(16); }
TEST(Model, Ctr192) { ctr(24); }
TEST(Model, Ctr256) { ctr(32); }

TEST(Model, OneShot) {
  SCOPED_TRACE(test::seed_trace());
  // SP 800-38A F.5.1 and F.5.2.
  const Bytes key = hex(vectors::kKey128), counter = hex(vectors::kSp800Counter);
  const Bytes plain = hex(vectors::kSp800Plaintext);
  const Bytes cipher = hex(vectors::kCtr[0].ciphertext);
  DeviceBuffer dev_counter(counter), buf(plain), out(plain.size());
  ASSERT_EQ(ctr_encrypt_gpu(key.data(), dev_counter.get(), buf.get(), plain.size(), out.get()), 1);
  EXPECT_SAME(out.download(), cipher) << vectors::kCtr[0].name;
  ASSERT_EQ(ctr_decrypt_gpu(key.data(), dev_counter.get(), out.get(), plain.size(), out.get()), 1);
  EXPECT_SAME(out.download(), plain) << "in place round trip";

  // Random data from a counter near a carry, apart, against EVP.
  const Inputs in = inputs(16);
  DeviceBuffer near_carry(kNearCarry), src(in.data), dst(kBytes);
  ASSERT_EQ(ctr_encrypt_gpu(in.key.data(), near_carry.get(), src.get(), kBytes, dst.get()), 1);
  EXPECT_SAME(dst.download(), test::evp("AES-128-CTR", in.key, kNearCarry, in.data));
  // A rejected length touches nothing.
  EXPECT_EQ(ctr_encrypt_gpu(in.key.data(), near_carry.get(), src.get(), kBytes - 1, dst.get()), 0);
}

}  // namespace
