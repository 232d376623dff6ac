// A program with names of its own that the library also defines: a global
// class AES with the GPU class's constructor signature and an out-of-line
// destructor, and tables Te0..Te4, Td0..Td4 holding other values. The
// library's results must not change. This file includes only the library's
// CTR headers, as such a program would; own_names_gpu_aes.cpp and
// own_names_cpu_aes.cpp reach the two AES classes of the library.
//
// Built twice: with the system's libssl and libcrypto linked before the
// library (ORNITH_SSL_FIRST) and after it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "ornith/cpu/ctr.h"
#include "ornith/gpu/ctr_gpu.h"
#include "support.h"
#include "vectors.h"

// The program's own key helper.
class AES {
 public:
  AES(const void *key, unsigned int bits);
  ~AES();
  unsigned int bits() const { return bits_; }

 private:
  unsigned char key_[32];
  unsigned int bits_;
};

AES::AES(const void *key, unsigned int bits) : bits_(bits) {
  std::memcpy(key_, key, std::min(bits / 8, 32u));
}

AES::~AES() { std::memset(key_, 0, sizeof key_); }

// The program's own tables.
unsigned int Te0[256], Te1[256], Te2[256], Te3[256], Te4[256];
unsigned int Td0[256], Td1[256], Td2[256], Td3[256], Td4[256];

namespace {

using test::Bytes;
using test::hex;

unsigned int *const kOwnTables[] = {Te0, Te1, Te2, Te3, Te4, Td0, Td1, Td2, Td3, Td4};

unsigned own_value(int table, int x) { return 0x9e3779b9u * (x + 1) + table; }

const bool kTablesFilled = [] {
  for (int t = 0; t < 10; ++t)
    for (int x = 0; x < 256; ++x) kOwnTables[t][x] = own_value(t, x);
  return true;
}();

std::string object_of(const void *address) {
  Dl_info info{};
  return dladdr(address, &info) && info.dli_fname ? info.dli_fname : "?";
}

TEST(OwnNames, ProgramKeepsItsOwnNames) {
  ASSERT_TRUE(kTablesFilled);
  const Bytes key = hex(vectors::kKey128);
  Bytes data(16, 0);
  EXPECT_EQ(ctr_encrypt_gpu(key.data(), data.data(), data.data(), 0, data.data()), 1);
  const AES own(key.data(), 128);
  EXPECT_EQ(own.bits(), 128u);
  for (int t = 0; t < 10; ++t)
    for (int x = 0; x < 256; ++x) ASSERT_EQ(kOwnTables[t][x], own_value(t, x)) << t << " " << x;
}

TEST(OwnNames, OneShotCtrIsExact) {
  REQUIRE_DEVICE();
  const Bytes key = hex(vectors::kKey128), counter = hex(vectors::kSp800Counter);
  const Bytes plain = hex(vectors::kSp800Plaintext);
  test::DeviceBuffer ctr(counter), buf(plain);
  ASSERT_EQ(ctr_encrypt_gpu(key.data(), ctr.get(), buf.get(), plain.size(), buf.get()), 1);
  EXPECT_EQ(buf.download(), hex(vectors::kCtr[0].ciphertext));
  ASSERT_EQ(ctr_decrypt_gpu(key.data(), ctr.get(), buf.get(), plain.size(), buf.get()), 1);
  EXPECT_EQ(buf.download(), plain);
}

TEST(OwnNames, OneShotCtrWithoutDeviceReturnsZero) {
  const std::string reason = test::no_device_reason();
  if (reason.empty()) GTEST_SKIP() << "a device is present; this checks a machine without one";
  SCOPED_TRACE(reason);
  const Bytes key(16, 1), counter(16, 0), guard(64, 0xAA);
  Bytes buf(guard);
  EXPECT_EQ(ctr_encrypt_gpu(key.data(), counter.data(), buf.data(), buf.size(), buf.data()), 0);
  EXPECT_EQ(buf, guard);
}

TEST(OwnNames, CtrStreamsMatchEvp) {
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  for (int round = 0; round < 20; ++round) {
    const Bytes key = test::random_bytes(rng, 16), counter = test::random_bytes(rng, 16);
    const unsigned long offset = rng() % 100, length = rng() % 300;
    const Bytes plain = test::random_bytes(rng, offset + length);
    const Bytes expected = test::evp("AES-128-CTR", key, counter, plain);
    Bytes data(plain.begin() + offset, plain.end());
    CtrEncrypter enc(key.data(), counter.data(), offset);
    ASSERT_EQ(enc.encrypt_update(data.data(), length, data.data()), 1);
    ASSERT_TRUE(std::equal(data.begin(), data.end(), expected.begin() + offset))
        << "offset " << offset << " length " << length;
    CtrDecrypter dec(key.data(), counter.data(), offset);
    ASSERT_EQ(dec.decrypt_update(data.data(), length, data.data()), 1);
    ASSERT_TRUE(std::equal(data.begin(), data.end(), plain.begin() + offset));
  }
}

// Which copy of OpenSSL the program's own calls and libssl's reach depends
// on the link order; the library's stream above works with either.
TEST(OwnNames, OpenSslApiFollowsTheLinkOrder) {
  const std::string where = object_of(reinterpret_cast<void *>(&EVP_CIPHER_fetch));
#ifdef ORNITH_SSL_FIRST
  EXPECT_NE(where.find("libcrypto.so.3"), std::string::npos) << where;
#else
  EXPECT_NE(where.find("libornith.so"), std::string::npos) << where;
#endif
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL *ssl = SSL_new(ctx);
  EXPECT_NE(ssl, nullptr);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

}  // namespace
