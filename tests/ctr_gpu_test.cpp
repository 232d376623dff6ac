// The one-shot GPU CTR functions and the overlap test; on the emulated
// device also every failure of the GPU work, through its fault switch.
#include <gtest/gtest.h>

#include "ornith/gpu/aes.h"
#include "ornith/gpu/ctr_gpu.h"
#include "support.h"
#include "vectors.h"

namespace {

#ifdef ORNITH_EMU_RUNTIME
using ornith_emu::Fault;
using ornith_emu::inject;
using ornith_emu::reset_faults;
#endif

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

    // Length 0 passes and leaves no error; touching ranges are accepted.
    EXPECT_EQ(f(key.data(), ctr.get(), buf.get(), 0, buf.get() + 8), 1);
    EXPECT_LIBRARY_LAST_ERROR(cudaSuccess);
    EXPECT_EQ(buf.download(), guard);
    EXPECT_EQ(f(key.data(), ctr.get(), buf.get(), 32, buf.get() + 32), 1);
    const Bytes out = buf.download(32, 32);
    EXPECT_EQ(out, test::evp("AES-128-CTR", key, Bytes(16, 0), Bytes(32, 0xAA)));
  }
}

TEST(CtrGpu, EarlierErrorsDoNotFailTheCall) {
  REQUIRE_DEVICE();
  const Bytes key(16, 5), counter(16, 0xF0), data(64, 0x33);
  DeviceBuffer ctr(counter), buf(data);
  // The key object's empty grid leaves cudaErrorInvalidConfiguration in the
  // library's runtime.
  AES aes(key.data(), 16);
  aes.encrypt_ctr(ctr.get(), buf.get(), buf.get(), 0, nullptr);
  for (OneShot f : kFunctions) {
    buf.upload(data);
    EXPECT_EQ(f(key.data(), ctr.get(), buf.get(), data.size(), buf.get()), 1);
    EXPECT_EQ(buf.download(), test::evp("AES-128-CTR", key, counter, data));
    EXPECT_LIBRARY_LAST_ERROR(cudaSuccess);
  }
}

// The cuda build on a machine without a usable GPU must report failure; the
// emulated device plays that machine through its fault switch.
TEST(CtrGpuNoDevice, ReturnsZero) {
#ifdef ORNITH_EMU_RUNTIME
  inject(Fault::kNoDevice);
#else
  if (test::no_device_reason().empty())
    GTEST_SKIP() << "a CUDA device is present; this checks a machine without one";
#endif
  SCOPED_TRACE(test::no_device_reason());
  // Host memory: without a device nothing may reach it.
  const Bytes key(16, 1), counter(16, 0), guard(64, 0xAA);
  for (OneShot f : kFunctions) {
    Bytes ctr(counter), buf(guard);
    EXPECT_EQ(f(key.data(), ctr.data(), buf.data(), buf.size(), buf.data()), 0);
    EXPECT_EQ(buf, guard);
    EXPECT_EQ(f(key.data(), ctr.data(), buf.data(), 0, buf.data()), 1)
        << "length 0 needs no device";
  }
#ifdef ORNITH_EMU_RUNTIME
  reset_faults();
#endif
}

// Tests of the emulated device's fault switch. A GPU build has none: there
// one test stands for them and skips.
#ifdef ORNITH_EMU_RUNTIME
class CtrGpuFaults : public ::testing::Test {
 protected:
  void TearDown() override { reset_faults(); }
};

TEST_F(CtrGpuFaults, EachFailedStepReturnsZero) {
  const struct {
    const char *name;
    Fault fault;
  } cases[] = {
      {"no device", Fault::kNoDevice},
      {"round-key allocation fails", Fault::kAllocation},
      {"round-key copy fails", Fault::kCopy},
      {"launch refused", Fault::kLaunch},
      {"kernel faults, seen by the release", Fault::kKernelFault},
  };
  const Bytes key(16, 9), counter(16, 0x77), guard(96, 0xAA);
  for (const auto &c : cases) {
    for (OneShot f : kFunctions) {
      SCOPED_TRACE(c.name);
      DeviceBuffer ctr(counter), buf(guard);
      inject(c.fault);
      EXPECT_EQ(f(key.data(), ctr.get(), buf.get(), guard.size(), buf.get()), 0);
      // A kernel fault's error is sticky, as a GPU context's: it stays
      // until the process ends (here: until reset_faults). The library
      // takes every other error it meets.
      const cudaError_t left = c.fault == Fault::kKernelFault ? cudaErrorLaunchFailure
                                                              : cudaSuccess;
      EXPECT_EQ(cudaGetLastError(), left) << "the error left behind";
      EXPECT_EQ(cudaGetLastError(), left) << "the error left behind, asked again";
      reset_faults();
      cudaGetLastError();
      EXPECT_EQ(buf.download(), guard) << "the failed work wrote";
      // The device is back, and the call works again.
      EXPECT_EQ(f(key.data(), ctr.get(), buf.get(), guard.size(), buf.get()), 1);
      EXPECT_EQ(buf.download(), test::evp("AES-128-CTR", key, counter, guard));
    }
  }
}

TEST_F(CtrGpuFaults, RefusedCallsDoNoDeviceWork) {
  const Bytes key(16, 2), guard(64, 0xAA);
  DeviceBuffer ctr(Bytes(16, 0)), buf(guard);
  // Armed for the next allocation, copy and launch: a call that did any of
  // them would use up its fault.
  inject(Fault::kAllocation);
  inject(Fault::kCopy);
  inject(Fault::kLaunch);
  for (OneShot f : kFunctions) {
    EXPECT_EQ(f(key.data(), ctr.get(), buf.get(), 24, buf.get() + 32), 0);
    EXPECT_EQ(f(key.data(), ctr.get(), buf.get(), 32, buf.get() + 16), 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  void *p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaMemcpy(buf.get(), guard.data(), 16, cudaMemcpyHostToDevice),
            cudaErrorInvalidValue);
  EXPECT_EQ(ctr_encrypt_gpu(key.data(), ctr.get(), buf.get(), 32, buf.get()), 0)
      << "the launch fault was still armed";
  EXPECT_EQ(buf.download(), guard);
}

TEST_F(CtrGpuFaults, LengthZeroBuildsTheKeyButLaunchesNothing) {
  const Bytes key(16, 3), guard(32, 0xAA);
  DeviceBuffer ctr(Bytes(16, 0)), buf(guard);
  for (OneShot f : kFunctions) {
    // The key object's allocation fails: with nothing to process the call
    // still succeeds and leaves no error.
    inject(Fault::kAllocation);
    inject(Fault::kLaunch);
    EXPECT_EQ(f(key.data(), ctr.get(), buf.get(), 0, buf.get() + 8), 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    void *p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 16), cudaSuccess) << "length 0 built no key object";
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(ctr_encrypt_gpu(key.data(), ctr.get(), buf.get(), 32, buf.get()), 0)
        << "length 0 launched";
    reset_faults();
    EXPECT_EQ(buf.download(), guard);
  }
}

TEST_F(CtrGpuFaults, CountsCallsFromNow) {
  const Bytes key(16, 4), data(32, 0x10);
  DeviceBuffer ctr(Bytes(16, 0)), buf(data);
  inject(Fault::kAllocation, 2);  // the second call's allocation
  EXPECT_EQ(ctr_encrypt_gpu(key.data(), ctr.get(), buf.get(), 32, buf.get()), 1);
  EXPECT_EQ(ctr_encrypt_gpu(key.data(), ctr.get(), buf.get(), 32, buf.get()), 0);
  EXPECT_EQ(ctr_encrypt_gpu(key.data(), ctr.get(), buf.get(), 32, buf.get()), 1);
  EXPECT_EQ(buf.download(), data) << "two encryptions around the failed call";
}
#else
TEST(CtrGpuFaults, NeedTheEmulatedDevice) {
  GTEST_SKIP() << "needs the emulated device's fault switch";
}
#endif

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
