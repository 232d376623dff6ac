// The one-shot GPU CTR functions and the overlap test.
#include <gtest/gtest.h>

#include "ornith/gpu/ctr_gpu.h"
#include "support.h"
#include "vectors.h"

namespace {

using test::Bytes;
using test::DeviceBuffer;
using test::hex;

using OneShot = int (*)(const unsigned char *, const unsigned char *,
                        unsigned char *, unsigned long, unsigned char *);
const OneShot kFunctions[] = {ctr_encrypt_gpu, ctr_decrypt_gpu};

TEST(CtrGpu, Sp800Aes128BothDirections) {
  REQUIRE_DEVICE();
  const Bytes key = hex(vectors::kKey128), counter = hex(vectors::kSp800Counter);
  const Bytes plain = hex(vectors::kSp800Plaintext);
  const Bytes cipher = hex(vectors::kCtr[0].ciphertext);
  for (OneShot f : kFunctions) {
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(in_place ? "in place" : "separate output");
      DeviceBuffer ctr(counter), a(plain), b(plain.size());
      unsigned char *out = in_place ? a.get() : b.get();
      ASSERT_EQ(f(key.data(), ctr.get(), a.get(), plain.size(), out), 1);
      EXPECT_EQ(in_place ? a.download() : b.download(), cipher);
      ASSERT_EQ(f(key.data(), ctr.get(), out, plain.size(), out), 1);
      EXPECT_EQ(in_place ? a.download() : b.download(), plain);
      EXPECT_EQ(ctr.download(), counter);
    }
  }
}

TEST(CtrGpu, RefusalsWriteNothing) {
  REQUIRE_DEVICE();
  const Bytes key(16, 1), guard(128, 0xAA);
  for (OneShot f : kFunctions) {
    DeviceBuffer ctr(Bytes(16, 0)), buf(guard), other(guard);
    for (unsigned long length : {8ul, 15ul, 17ul, 33ul}) {
      EXPECT_EQ(f(key.data(), ctr.get(), buf.get(), length, other.get()), 0) << length;
    }
    // Output 16 bytes after or before the input, with 32 bytes.
    EXPECT_EQ(f(key.data(), ctr.get(), buf.get(), 32, buf.get() + 16), 0);
    EXPECT_EQ(f(key.data(), ctr.get(), buf.get() + 16, 32, buf.get()), 0);
    EXPECT_EQ(buf.download(), guard);
    EXPECT_EQ(other.download(), guard);

    // Length 0 passes; touching ranges are accepted.
    EXPECT_EQ(f(key.data(), ctr.get(), buf.get(), 0, buf.get() + 8), 1);
    EXPECT_EQ(buf.download(), guard);
    EXPECT_EQ(f(key.data(), ctr.get(), buf.get(), 32, buf.get() + 32), 1);
    const Bytes out = buf.download(32, 32);
    EXPECT_EQ(out, test::evp("AES-128-CTR", key, Bytes(16, 0), Bytes(32, 0xAA)));
    cudaGetLastError();  // the empty launch of length 0
  }
}

TEST(CtrGpu, RandomAgainstOpenSSL) {
  REQUIRE_DEVICE();
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  for (unsigned long blocks : {1ul, 33ul, 4097ul, 65536ul}) {
    const Bytes key = test::random_bytes(rng, 16), counter = test::random_bytes(rng, 16);
    const Bytes data = test::random_bytes(rng, blocks * 16);
    DeviceBuffer ctr(counter), in(data), out(data.size());
    ASSERT_EQ(ctr_encrypt_gpu(key.data(), ctr.get(), in.get(), data.size(), out.get()), 1);
    EXPECT_EQ(out.download(), test::evp("AES-128-CTR", key, counter, data)) << blocks;
  }
}

TEST(Overlap, Table) {
  alignas(16) static unsigned char buf[64];
  unsigned char *p = buf + 16;
  struct {
    const void *a, *b;
    unsigned long length;
    int expected;
  } cases[] = {
      {p, p + 5, 0, 0},       {p, p, 16, 0},          {p, p + 1, 2, 1},
      {p + 1, p, 2, 1},       {p, p + 16, 16, 0},     {p + 16, p, 16, 0},
      {p, p + 16, 32, 1},     {p + 16, p, 32, 1},     {p, p + 15, 16, 1},
      {nullptr, reinterpret_cast<void *>(~0ul), 2, 1},  // wraps around 2^64
      {nullptr, reinterpret_cast<void *>(~0ul), 1, 0},
  };
  for (auto &c : cases) {
    EXPECT_EQ(ossl_is_partially_overlapping(c.a, c.b, c.length), c.expected)
        << c.a << " " << c.b << " " << c.length;
  }
}

}  // namespace
