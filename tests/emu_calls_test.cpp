// The emulated device's calls beyond those the library makes, as programs
// use them: symbol copies, cudaMemset, cudaPeekAtLastError, allocations of 0
// bytes, cudaGetErrorString, the refusal of invalid copy kinds, streams and
// launch configurations, and copies large enough to run on the pool. Built
// for the host build only.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

__device__ unsigned char g_symbol[64];

Bytes pattern(std::size_t n, unsigned salt) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<unsigned char>((i * 131 + (i >> 12) + salt) & 0xff);
  return out;
}

class EmuCalls : public ::testing::Test {
 protected:
  void SetUp() override { cudaGetLastError(); }
  void TearDown() override { EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "an error left over"; }
};

TEST_F(EmuCalls, SymbolCopiesRoundTripAtAnOffset) {
  std::memset(g_symbol, 0x11, sizeof g_symbol);
  const Bytes in = pattern(16, 7);
  ASSERT_EQ(cudaMemcpyToSymbol(g_symbol, in.data(), in.size(), 8), cudaSuccess);
  Bytes back(16);
  ASSERT_EQ(cudaMemcpyFromSymbol(back.data(), g_symbol, back.size(), 8), cudaSuccess);
  EXPECT_EQ(back, in);
  Bytes whole(sizeof g_symbol);
  ASSERT_EQ(cudaMemcpyFromSymbol(whole.data(), g_symbol, whole.size()), cudaSuccess);
  for (std::size_t i = 0; i < whole.size(); ++i)
    EXPECT_EQ(whole[i], i >= 8 && i < 24 ? in[i - 8] : 0x11) << i;

  // From and to device memory, and with cudaMemcpyDefault.
  unsigned char *d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 32), cudaSuccess);
  const Bytes other = pattern(32, 99);
  ASSERT_EQ(cudaMemcpy(d, other.data(), 32, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol(g_symbol, d, 32, 32, cudaMemcpyDeviceToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(d, g_symbol, 32, 0, cudaMemcpyDefault), cudaSuccess);
  Bytes got(64);
  ASSERT_EQ(cudaMemcpy(got.data(), d, 32, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(got.data() + 32, g_symbol, 32, 32, cudaMemcpyDefault),
            cudaSuccess);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 32), Bytes(whole.begin(), whole.begin() + 32));
  EXPECT_EQ(Bytes(got.begin() + 32, got.end()), other);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// The four ways to copy 8 bytes between |host| and the symbol, or no symbol.
cudaError_t to_symbol(unsigned char *host, cudaMemcpyKind kind) {
  return cudaMemcpyToSymbol(g_symbol, host, 8, 0, kind);
}
cudaError_t from_symbol(unsigned char *host, cudaMemcpyKind kind) {
  return cudaMemcpyFromSymbol(host, g_symbol, 8, 0, kind);
}
cudaError_t to_no_symbol(unsigned char *host, cudaMemcpyKind kind) {
  return cudaMemcpyToSymbol(static_cast<const void *>(nullptr), host, 8, 0, kind);
}
cudaError_t from_no_symbol(unsigned char *host, cudaMemcpyKind kind) {
  return cudaMemcpyFromSymbol(host, static_cast<const void *>(nullptr), 8, 0, kind);
}

TEST_F(EmuCalls, SymbolCopiesRefuseOtherDirectionsAndNoSymbol) {
  std::memset(g_symbol, 0x22, sizeof g_symbol);
  unsigned char host[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto none = static_cast<cudaMemcpyKind>(7);
  const struct {
    const char *name;
    cudaError_t (*copy)(unsigned char *, cudaMemcpyKind);
    cudaMemcpyKind kind;
    cudaError_t error;
  } cases[] = {
      {"to, host to host", to_symbol, cudaMemcpyHostToHost, cudaErrorInvalidMemcpyDirection},
      {"to, device to host", to_symbol, cudaMemcpyDeviceToHost, cudaErrorInvalidMemcpyDirection},
      {"to, no kind", to_symbol, none, cudaErrorInvalidMemcpyDirection},
      {"from, host to host", from_symbol, cudaMemcpyHostToHost, cudaErrorInvalidMemcpyDirection},
      {"from, host to device", from_symbol, cudaMemcpyHostToDevice, cudaErrorInvalidMemcpyDirection},
      {"from, no kind", from_symbol, none, cudaErrorInvalidMemcpyDirection},
      {"to, null symbol", to_no_symbol, cudaMemcpyHostToDevice, cudaErrorInvalidSymbol},
      {"from, null symbol", from_no_symbol, cudaMemcpyDeviceToHost, cudaErrorInvalidSymbol},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.copy(host, c.kind), c.error);
    EXPECT_EQ(cudaGetLastError(), c.error);
  }
  for (unsigned char b : g_symbol) EXPECT_EQ(b, 0x22) << "a refused copy wrote the symbol";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(host[i], i + 1) << "a refused copy wrote the host";
}

TEST_F(EmuCalls, MemsetSetsTheLowByteOfItsValue) {
  unsigned char *d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 4096), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, 4096), cudaSuccess);
  ASSERT_EQ(cudaMemset(d + 100, 0x12ab, 1000), cudaSuccess);
  Bytes got(4096);
  ASSERT_EQ(cudaMemcpy(got.data(), d, got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], i >= 100 && i < 1100 ? 0xab : 0) << i;
  EXPECT_EQ(cudaMemset(nullptr, 1, 0), cudaSuccess) << "0 bytes set nothing";
  EXPECT_EQ(cudaMemset(nullptr, 1, 16), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(EmuCalls, PeekAtLastErrorLeavesItForGetLastError) {
  char a = 0, b = 1;
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(&a, &b, 1, static_cast<cudaMemcpyKind>(5)), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidMemcpyDirection) << "peeking cleared it";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidMemcpyDirection) << "a success cleared it";
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

TEST_F(EmuCalls, ZeroBytesAllocateNothing) {
  void *p = &p;
  EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(cudaMalloc(static_cast<void **>(nullptr), 16), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(EmuCalls, CopiesOfAnUnknownKindAreRefused) {
  const Bytes src = pattern(16, 1);
  for (int kind : {5, 6, -1, 1000}) {
    SCOPED_TRACE(kind);
    Bytes dst(16, 0x33);
    EXPECT_EQ(cudaMemcpy(dst.data(), src.data(), 16, static_cast<cudaMemcpyKind>(kind)),
              cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(dst, Bytes(16, 0x33));
  }
}

TEST_F(EmuCalls, EveryErrorHasItsOwnMessage) {
  const cudaError_t codes[] = {
      cudaSuccess, cudaErrorInvalidValue, cudaErrorMemoryAllocation,
      cudaErrorInitializationError, cudaErrorInvalidConfiguration, cudaErrorInvalidSymbol,
      cudaErrorInvalidDevicePointer, cudaErrorInvalidMemcpyDirection,
      cudaErrorInsufficientDriver, cudaErrorNoDevice, cudaErrorNoKernelImageForDevice,
      cudaErrorInvalidResourceHandle, cudaErrorNotReady, cudaErrorLaunchFailure};
  std::vector<std::string> seen;
  for (cudaError_t e : codes) {
    SCOPED_TRACE(static_cast<int>(e));
    const std::string text = cudaGetErrorString(e);
    EXPECT_NE(text, "unrecognized error code");
    for (const std::string &other : seen) EXPECT_NE(text, other);
    seen.push_back(text);
  }
  EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

void count_thread(std::atomic<unsigned long> *threads) { threads->fetch_add(1); }

TEST_F(EmuCalls, UnknownStreamsAreRefused) {
  cudaStream_t gone = nullptr;
  ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
  int local = 0;
  std::atomic<unsigned long> threads{0};
  for (cudaStream_t s : {gone, reinterpret_cast<cudaStream_t>(&local)}) {
    EXPECT_EQ(ornith_emu::launch(count_thread, dim3(1), dim3(1), 0, s, &threads),
              cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  }
  EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle)
      << "the null stream is not destroyed";
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(threads.load(), 0u) << "a refused launch ran";
}

// The limits of a compute capability 5.2 device: a grid of at most 2^31 - 1
// by 65535 by 65535 blocks, at most 1024 threads a block (z at most 64), at
// most 48 KiB of shared memory.
TEST_F(EmuCalls, LaunchConfigurationsOutsideTheLimitsAreRefused) {
  const struct {
    dim3 grid, block;
    std::size_t shared;
    bool valid;
  } cases[] = {
      {dim3(1), dim3(1024), 0, true},
      {dim3(1), dim3(32, 32), 0, true},
      {dim3(1), dim3(1, 16, 64), 0, true},
      {dim3(2, 65535), dim3(1), 0, true},
      {dim3(1, 1, 65535), dim3(1), 0, true},
      {dim3(1), dim3(1), 48 * 1024, true},
      {dim3(0), dim3(1), 0, false},
      {dim3(1, 0), dim3(1), 0, false},
      {dim3(1, 1, 0), dim3(1), 0, false},
      {dim3(0x80000000u), dim3(1), 0, false},
      {dim3(1, 65536), dim3(1), 0, false},
      {dim3(1, 1, 65536), dim3(1), 0, false},
      {dim3(1), dim3(0), 0, false},
      {dim3(1), dim3(1, 0), 0, false},
      {dim3(1), dim3(1025), 0, false},
      {dim3(1), dim3(33, 32), 0, false},
      {dim3(1), dim3(1, 1, 65), 0, false},
      {dim3(1), dim3(1, 1025), 0, false},
      {dim3(1), dim3(1), 48 * 1024 + 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("grid " + std::to_string(c.grid.x) + "x" + std::to_string(c.grid.y) + "x" +
                 std::to_string(c.grid.z) + " block " + std::to_string(c.block.x) + "x" +
                 std::to_string(c.block.y) + "x" + std::to_string(c.block.z) + " shared " +
                 std::to_string(c.shared));
    std::atomic<unsigned long> threads{0};
    const cudaError_t e =
        ornith_emu::launch(count_thread, c.grid, c.block, c.shared, nullptr, &threads);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    if (c.valid) {
      EXPECT_EQ(e, cudaSuccess);
      EXPECT_EQ(threads.load(),
                1ul * c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z);
    } else {
      EXPECT_EQ(e, cudaErrorInvalidConfiguration);
      EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
      EXPECT_EQ(threads.load(), 0u) << "a refused launch ran";
    }
  }
}

// Copies of 64 MiB and more are split over the pool; overlapping ones are
// not, and keep memmove's result.
TEST_F(EmuCalls, LargeCopiesKeepEveryByte) {
  for (std::size_t size : {std::size_t{64} << 20, (std::size_t{64} << 20) + 4097}) {
    SCOPED_TRACE(size);
    const Bytes in = pattern(size, static_cast<unsigned>(size));
    unsigned char *a = nullptr, *b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, size), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, size + 4097), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(a, in.data(), size, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(b, a, size, cudaMemcpyDeviceToDevice), cudaSuccess);
    Bytes out(size);
    ASSERT_EQ(cudaMemcpy(out.data(), b, size, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(out == in) << "a copy through the device changed bytes";

    // Forward by 4097 bytes within b: memmove's result.
    ASSERT_EQ(cudaMemcpy(b + 4097, b, size, cudaMemcpyDeviceToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(out.data(), b + 4097, size, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(out == in) << "an overlapping copy changed bytes";
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
  }
}

}  // namespace
