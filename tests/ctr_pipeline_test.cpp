// CtrPipeline from memory to memory against OpenSSL's EVP: ECB and CTR for
// each key size, sizes around the piece boundaries, a counter that wraps past
// 2^128 inside and between pieces, Sources that give short reads, errors of
// the caller's Source and Sink, and (on the emulated device) every failed
// step named in the error; each with each kernel.
#include "ctr_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "support.h"

namespace {

using test::Bytes;

// A pipeline of 3 pieces of 64 blocks.
constexpr size_t kDeviceMemory = 3 * 1024;
constexpr size_t kPiece = 1024;

std::string skip_reason() { return test::no_device_reason(); }

// run_all runs |data| through |p| and returns the output; the Source gives
// at most |chunk| bytes per read (a reader that stops early only at the end
// fills the rest itself, as the contract asks).
Bytes run_all(CtrPipeline &p, CtrPipeline::Mode mode, const Bytes &counter, const Bytes &data) {
  size_t at = 0;
  Bytes out;
  const unsigned long n = p.run(
      mode, counter.empty() ? nullptr : counter.data(),
      [&](unsigned char *buf, size_t n) {
        const size_t k = std::min(n, data.size() - at);
        std::copy(data.begin() + at, data.begin() + at + k, buf);
        at += k;
        return k;
      },
      [&](const unsigned char *buf, size_t n) { out.insert(out.end(), buf, buf + n); });
  EXPECT_EQ(n, data.size());
  return out;
}

// Each test runs with each kernel.
class Pipeline : public ::testing::TestWithParam<ornith::Kernel> {
 protected:
  void SetUp() override {
    const std::string why = skip_reason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_P(Pipeline, PieceIsAShareOfTheMemoryInWholeBlocks) {
  const Bytes key(16, 1);
  EXPECT_EQ(CtrPipeline(key.data(), 16, kDeviceMemory, GetParam()).piece(), kPiece);
  EXPECT_EQ(CtrPipeline(key.data(), 16, 3 * 1024 + 47, GetParam()).piece(), kPiece);
  EXPECT_EQ(CtrPipeline(key.data(), 16, 48, GetParam()).piece(), 16u);
  EXPECT_EQ(CtrPipeline(key.data(), 16, size_t{1} << 40, GetParam()).piece(), CtrPipeline::kMaxPiece);
  EXPECT_THROW(CtrPipeline(key.data(), 16, 47, GetParam()), PipelineError);
  EXPECT_THROW(CtrPipeline(key.data(), 20, kDeviceMemory, GetParam()), std::invalid_argument);
  EXPECT_THROW(CtrPipeline(key.data(), 128, kDeviceMemory, GetParam()), std::invalid_argument)
      << "a size in bits is not a size in bytes";
}

TEST_P(Pipeline, EcbAndCtrEqualOpenSslAcrossPieces) {
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  const Bytes counters[] = {test::hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
                            // wraps past 2^128 in the second piece
                            test::hex("ffffffffffffffffffffffffffffffc0"),
                            // the low 64 bits carry into the high ones
                            test::hex("0000000000000001ffffffffffffffff")};
  const size_t sizes[] = {0, 1, 15, 16, 17, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece,
                          3 * kPiece + 1, 7 * kPiece + 5};
  for (size_t key_bytes : {16, 24, 32}) {
    const Bytes key = test::random_bytes(rng, key_bytes);
    CtrPipeline p(key.data(), key_bytes, kDeviceMemory, GetParam());
    for (size_t n : sizes) {
      const Bytes data = test::random_bytes(rng, n);
      for (const Bytes &counter : counters) {
        SCOPED_TRACE(std::to_string(key_bytes) + "-byte key, " + std::to_string(n) + " bytes");
        EXPECT_EQ(run_all(p, CtrPipeline::Mode::kCtr, counter, data),
                  test::evp(test::evp_name(key_bytes, true), key, counter, data));
      }
      if (n % 16 == 0) {
        EXPECT_EQ(run_all(p, CtrPipeline::Mode::kEcb, {}, data),
                  test::evp(test::evp_name(key_bytes, false), key, {}, data));
      }
    }
  }
}

TEST_P(Pipeline, EcbRefusesAPartialBlockAndCtrANullCounter) {
  const Bytes key(32, 7), data(kPiece + 8, 1);
  CtrPipeline p(key.data(), 32, kDeviceMemory, GetParam());
  try {
    run_all(p, CtrPipeline::Mode::kEcb, {}, data);
    FAIL() << "no error";
  } catch (const PipelineError &e) {
    EXPECT_NE(std::string(e.what()).find("whole blocks"), std::string::npos) << e.what();
  }
  EXPECT_THROW(run_all(p, CtrPipeline::Mode::kCtr, {}, data), std::invalid_argument)
      << "CTR without a counter block";
  // And it runs again afterwards.
  const Bytes whole(2 * kPiece, 3);
  EXPECT_EQ(run_all(p, CtrPipeline::Mode::kEcb, {}, whole), test::evp("AES-256-ECB", key, {}, whole));
}

TEST_P(Pipeline, ErrorsOfSourceAndSinkPassThrough) {
  const Bytes key(16, 5), counter(16, 0), data(10 * kPiece, 9);
  CtrPipeline p(key.data(), 16, kDeviceMemory, GetParam());
  size_t reads = 0;
  EXPECT_THROW(p.run(
                   CtrPipeline::Mode::kCtr, counter.data(),
                   [&](unsigned char *, size_t n) -> size_t {
                     if (++reads == 5) throw std::runtime_error("source");
                     return n;
                   },
                   [](const unsigned char *, size_t) {}),
               std::runtime_error);
  size_t writes = 0;
  EXPECT_THROW(p.run(
                   CtrPipeline::Mode::kCtr, counter.data(), [](unsigned char *, size_t n) { return n; },
                   [&](const unsigned char *, size_t) {
                     if (++writes == 2) throw std::runtime_error("sink");
                   }),
               std::runtime_error);
  // A source that gives more than asked for breaks the contract.
  EXPECT_THROW(p.run(
                   CtrPipeline::Mode::kCtr, counter.data(), [](unsigned char *, size_t n) { return n + 1; },
                   [](const unsigned char *, size_t) {}),
               PipelineError);
  EXPECT_EQ(run_all(p, CtrPipeline::Mode::kCtr, counter, data), test::evp("AES-128-CTR", key, counter, data));
}

INSTANTIATE_TEST_SUITE_P(Kernels, Pipeline,
                         ::testing::Values(ornith::Kernel::kBitsliced, ornith::Kernel::kTables),
                         [](const auto &info) { return std::string(ornith::kernel_name(info.param)); });

// The kernel is the one asked for, the default one when none is.
TEST_P(Pipeline, RunsTheKernelAskedFor) {
  const Bytes key(16, 3);
  EXPECT_EQ(CtrPipeline(key.data(), 16, kDeviceMemory, GetParam()).kernel(), GetParam());
  EXPECT_EQ(CtrPipeline(key.data(), 16, kDeviceMemory).kernel(), ornith::kDefaultKernel);
}

#ifdef ORNITH_EMU_RUNTIME
using ornith_emu::Fault;

class PipelineFaults : public Pipeline {
 protected:
  void TearDown() override { ornith_emu::reset_faults(); }
};

// Each failure makes construction or run throw a PipelineError naming its
// step.
TEST_P(PipelineFaults, EachFailedStepIsNamed) {
  const struct {
    Fault fault;
    unsigned long k;
    const char *step;
  } cases[] = {
      {Fault::kAllocation, 1, "allocating the device round keys"},
      {Fault::kCopy, 1, "uploading the round keys to the device"},
      {Fault::kCopy, 2, "reading back the device round keys"},
      {Fault::kAllocation, 2, "allocating a pinned host buffer"},
      {Fault::kAllocation, 3, "allocating a pinned counter block"},
      {Fault::kAllocation, 4, "allocating a device buffer"},
      {Fault::kAllocation, 5, "allocating a device counter block"},
      {Fault::kCopy, 3, "copying the piece at byte 0 to the device"},
      {Fault::kCopy, 4, "copying the counter block of the piece at byte 0 to the device"},
      {Fault::kCopy, 8, "copying the piece at byte 1024 from the device"},
      {Fault::kLaunch, 1, "launching the kernel for the piece at byte 0"},
      {Fault::kLaunch, 3, "launching the kernel for the piece at byte 2048"},
      {Fault::kKernelFault, 4, "the device failed while encrypting the pieces up to byte"},
      {Fault::kNoDevice, 1, "no CUDA device"},
  };
  const Bytes key(24, 6), counter(16, 1), data(5 * kPiece + 3, 2);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    ornith_emu::inject(c.fault, c.k);
    std::string what;
    try {
      CtrPipeline p(key.data(), 24, kDeviceMemory, GetParam());
      run_all(p, CtrPipeline::Mode::kCtr, counter, data);
    } catch (const PipelineError &e) {
      what = e.what();
    }
    EXPECT_NE(what.find(c.step), std::string::npos) << what;
    ornith_emu::reset_faults();
  }
}

TEST_P(PipelineFaults, NoDeviceIsItsOwnType) {
  ornith_emu::inject(Fault::kNoDevice);
  const Bytes key(16, 0);
  EXPECT_THROW(CtrPipeline(key.data(), 16, kDeviceMemory, GetParam()), PipelineNoDevice);
}

// The piece of a refused launch, and any after it, is never passed on as
// output: not even a plaintext that the refusal left in place.
TEST_P(PipelineFaults, ARefusedLaunchIsNeverOutput) {
  const Bytes key(16, 8), counter(16, 0), data(3 * kPiece, 4);
  CtrPipeline p(key.data(), 16, kDeviceMemory, GetParam());
  ornith_emu::inject(Fault::kLaunch, 2);
  Bytes out;
  size_t at = 0;
  EXPECT_THROW(p.run(
                   CtrPipeline::Mode::kCtr, counter.data(),
                   [&](unsigned char *buf, size_t n) {
                     const size_t k = std::min(n, data.size() - at);
                     std::copy(data.begin() + at, data.begin() + at + k, buf);
                     at += k;
                     return k;
                   },
                   [&](const unsigned char *buf, size_t n) { out.insert(out.end(), buf, buf + n); }),
               PipelineError);
  EXPECT_LE(out.size(), kPiece) << "a piece from the refused launch on was passed on";
  const Bytes want = test::evp("AES-128-CTR", key, counter, data);
  EXPECT_EQ(out, Bytes(want.begin(), want.begin() + out.size()));
}
INSTANTIATE_TEST_SUITE_P(Kernels, PipelineFaults,
                         ::testing::Values(ornith::Kernel::kBitsliced, ornith::Kernel::kTables),
                         [](const auto &info) { return std::string(ornith::kernel_name(info.param)); });
#else
TEST(PipelineFaults, NeedTheEmulatedDevice) { GTEST_SKIP() << "needs the emulated device's fault switch"; }
#endif

}  // namespace
