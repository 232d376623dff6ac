// Constructor failure paths of the CTR streams, by fault injection: OpenSSL's
// allocations go through counting functions that can be told to fail, and
// default properties that no provider matches make the fetch fail; a null
// key is refused. Every failure throws the fixed message and leaves nothing
// allocated.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "ornith/cpu/ctr.h"

namespace {

std::atomic<long> g_live{0};       // OpenSSL allocations not yet freed
std::atomic<long> g_fail_after{-1};  // fail the allocation after this many

void *counting_malloc(size_t n, const char *, int) {
  if (g_fail_after.load() == 0) return nullptr;
  if (g_fail_after.load() > 0) --g_fail_after;
  void *p = std::malloc(n);
  if (p) ++g_live;
  return p;
}
void *counting_realloc(void *p, size_t n, const char *, int) {
  if (p == nullptr) return counting_malloc(n, nullptr, 0);
  if (g_fail_after.load() == 0) return nullptr;
  return std::realloc(p, n);
}
void counting_free(void *p, const char *, int) {
  if (p) --g_live;
  std::free(p);
}

// Installed before OpenSSL's first allocation in this process.
const bool g_installed =
    CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free);

const unsigned char kZeroKey[16] = {};

template <class Stream>
std::string construct(unsigned long offset, const unsigned char *key = kZeroKey) {
  const unsigned char ctr[16] = {};
  try {
    Stream s(key, ctr, offset);
  } catch (const std::exception &e) {
    EXPECT_EQ(typeid(e), typeid(std::runtime_error));
    return e.what();
  }
  return "";
}

template <class Stream>
void allocation_failures(const std::string &prefix, const std::string &init,
                         const std::string &update) {
  ASSERT_TRUE(g_installed);
  ASSERT_EQ(construct<Stream>(5), "");  // warms OpenSSL's caches
  std::set<std::string> seen;
  for (long k = 0; k < 64; ++k) {
    const long before = g_live.load();
    g_fail_after = k;
    const std::string what = construct<Stream>(5);
    g_fail_after = -1;
    ERR_clear_error();
    EXPECT_EQ(g_live.load(), before) << "leak when allocation " << k << " fails";
    if (what.empty()) break;  // the construction needs fewer allocations
    seen.insert(what);
  }
  const std::set<std::string> allowed = {prefix + " EVP_CIPHER_CTX_new fail",
                                         prefix + " EVP_CIPHER_fetch fail",
                                         prefix + " " + init + " fail",
                                         prefix + " " + update + " used bytes fail"};
  for (const auto &m : seen) EXPECT_TRUE(allowed.count(m)) << m;
  EXPECT_TRUE(seen.count(prefix + " EVP_CIPHER_CTX_new fail"));
  EXPECT_TRUE(seen.count(prefix + " " + init + " fail"));
}

TEST(CtrFaults, AllocationFailuresEncrypter) {
  allocation_failures<CtrEncrypter>("CtrEncrypter", "EVP_EncryptInit_ex2",
                                    "EVP_EncryptUpdate");
}

TEST(CtrFaults, AllocationFailuresDecrypter) {
  allocation_failures<CtrDecrypter>("CtrDecrypter", "EVP_DecryptInit_ex2",
                                    "EVP_DecryptUpdate");
}

// A null key is refused at construction with the initialisation message,
// whatever the offset (whole blocks only, a discard, both, the largest),
// and nothing stays allocated.
TEST(CtrFaults, NullKeyThrowsAtEveryOffset) {
  ASSERT_TRUE(g_installed);
  ASSERT_EQ(construct<CtrEncrypter>(5), "");  // warms OpenSSL's caches
  for (unsigned long offset : {0ul, 1ul, 5ul, 15ul, 16ul, 17ul, 32ul, ~0ul}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    const long before = g_live.load();
    EXPECT_EQ(construct<CtrEncrypter>(offset, nullptr), "CtrEncrypter EVP_EncryptInit_ex2 fail");
    EXPECT_EQ(construct<CtrDecrypter>(offset, nullptr), "CtrDecrypter EVP_DecryptInit_ex2 fail");
    EXPECT_EQ(g_live.load(), before);
  }
}

TEST(CtrFaults, NoProviderOffersTheCipher) {
  ASSERT_EQ(EVP_set_default_properties(nullptr, "provider=nowhere"), 1);
  construct<CtrEncrypter>(0);  // OpenSSL caches the new query's parse
  const long before = g_live.load();
  EXPECT_EQ(construct<CtrEncrypter>(0), "CtrEncrypter EVP_CIPHER_fetch fail");
  EXPECT_EQ(construct<CtrDecrypter>(17), "CtrDecrypter EVP_CIPHER_fetch fail");
  // OpenSSL's error queue holds the failures' details until it is cleared;
  // the streams leave it to the caller.
  EXPECT_NE(ERR_peek_error(), 0u);
  ERR_clear_error();
  EXPECT_EQ(g_live.load(), before);
  ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
  EXPECT_EQ(construct<CtrEncrypter>(0), "");
}

}  // namespace
