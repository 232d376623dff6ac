// Programs that pipeline data through the device with the library's key
// object, written against the CUDA runtime API alone: pinned pieces on
// several streams, the legacy default stream's order against a blocking
// stream, a destroyed stream's work, events between streams, host
// functions and the stream-ordered allocator, each against OpenSSL. The
// same source runs on the emulated device (host build) and on the GPU
// model's own CUDA runtime (model stage), so that a mistake in stream order
// that one runtime hides shows on the other. A call the runtime in use does
// not offer is looked up first, and its test is skipped, saying so.
#include <cuda_runtime.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "ornith/gpu/aes.h"
#include "support.h"

namespace {

using test::Bytes;
using test::DeviceBuffer;

// Blocks per piece: small, since a simulated AES block is slow on the model.
constexpr size_t kPieceBlocks = 64;
constexpr size_t kPiece = kPieceBlocks * 16;

// The address of runtime call |name| in the process, or nullptr when the
// runtime in use does not offer it (the GPU model's lacks some).
template <class F>
F *runtime_call(const char *name) {
  return reinterpret_cast<F *>(dlsym(RTLD_DEFAULT, name));
}
// The reason goes to GoogleTest and, as a "result:" line, to the model
// stage's summary (run_model.sh).
#define SKIP_WITHOUT(name)                                                         \
  if (runtime_call<void>(name) == nullptr) {                                       \
    std::printf("result: skipped: this CUDA runtime has no %s\n", name);           \
    GTEST_SKIP() << "this CUDA runtime has no " name " (the GPU model's lacks it)"; \
  }

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = test::no_device_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    std::mt19937_64 rng(test::seed());
    key_ = test::random_bytes(rng, 16);
    iv_ = test::random_bytes(rng, 16);
    plain_ = test::random_bytes(rng, 3 * kPiece);
  }
  Bytes expected(size_t bytes) const {
    return test::evp("AES-128-CTR", key_, iv_, Bytes(plain_.begin(), plain_.begin() + bytes));
  }
  Bytes key_, iv_, plain_;
};

// Pieces copied in from pinned memory, encrypted and copied out on two
// non-blocking streams, each stream reusing its device buffer.
TEST_F(Pipeline, PiecesThroughStreams) {
  SCOPED_TRACE(test::seed_trace());
  constexpr size_t kPieces = 3, kStreams = 2;
  AES aes(key_.data(), 16);
  unsigned char *in = nullptr, *out = nullptr;
  ASSERT_EQ(cudaMallocHost(&in, kPieces * kPiece), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&out, kPieces * kPiece), cudaSuccess);
  std::memcpy(in, plain_.data(), kPieces * kPiece);
  Bytes counters;
  for (size_t p = 0; p < kPieces; ++p)
    counters = test::concat(counters, test::add_be(iv_, p * kPieceBlocks));
  DeviceBuffer device_counters(counters);
  cudaStream_t streams[kStreams];
  unsigned char *buffers[kStreams];
  for (size_t s = 0; s < kStreams; ++s) {
    ASSERT_EQ(cudaStreamCreateWithFlags(&streams[s], cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&buffers[s], kPiece), cudaSuccess);
  }
  for (size_t p = 0; p < kPieces; ++p) {
    const size_t s = p % kStreams;
    ASSERT_EQ(cudaMemcpyAsync(buffers[s], in + p * kPiece, kPiece, cudaMemcpyHostToDevice,
                              streams[s]),
              cudaSuccess);
    aes.encrypt_ctr(device_counters.get() + 16 * p, buffers[s], buffers[s], kPieceBlocks,
                    streams[s]);
    ASSERT_EQ(cudaMemcpyAsync(out + p * kPiece, buffers[s], kPiece, cudaMemcpyDeviceToHost,
                              streams[s]),
              cudaSuccess);
  }
  for (cudaStream_t s : streams) ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(Bytes(out, out + kPieces * kPiece), expected(kPieces * kPiece));
  for (size_t s = 0; s < kStreams; ++s) {
    EXPECT_EQ(cudaFree(buffers[s]), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(streams[s]), cudaSuccess);
  }
  EXPECT_EQ(cudaFreeHost(in), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(out), cudaSuccess);
}

// A kernel on the null stream, then a copy on a blocking stream: the copy
// waits for the kernel, to pageable memory (the call returns when it is
// done) and to pinned memory (after the stream's synchronisation).
TEST_F(Pipeline, BlockingStreamCopiesWaitForTheNullStream) {
  SCOPED_TRACE(test::seed_trace());
  AES aes(key_.data(), 16);
  DeviceBuffer counter(iv_);
  unsigned char *pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, kPiece), cudaSuccess);
  Bytes pageable(kPiece);
  const struct {
    const char *name;
    unsigned char *host;
  } cases[] = {{"pageable", pageable.data()}, {"pinned", pinned}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    DeviceBuffer data(Bytes(plain_.begin(), plain_.begin() + kPiece));
    std::memset(c.host, 0, kPiece);
    aes.encrypt_ctr(counter.get(), data.get(), data.get(), kPieceBlocks, nullptr);
    ASSERT_EQ(cudaMemcpyAsync(c.host, data.get(), kPiece, cudaMemcpyDeviceToHost, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(Bytes(c.host, c.host + kPiece), expected(kPiece))
        << "the copy did not wait for the null stream's kernel";
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  }
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// A host-to-device copy on a blocking stream after a null-stream kernel
// that reads the same buffer: the kernel reads the old input.
TEST_F(Pipeline, BlockingStreamCopiesDoNotOverwriteTheNullStreamsInput) {
  SCOPED_TRACE(test::seed_trace());
  AES aes(key_.data(), 16);
  DeviceBuffer counter(iv_), in(Bytes(plain_.begin(), plain_.begin() + kPiece)), out(kPiece);
  const Bytes other(kPiece, 0xEE);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  aes.encrypt_ctr(counter.get(), in.get(), out.get(), kPieceBlocks, nullptr);
  ASSERT_EQ(cudaMemcpyAsync(in.get(), other.data(), kPiece, cudaMemcpyHostToDevice, s), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out.download(), expected(kPiece)) << "the copy overwrote the kernel's input";
  EXPECT_EQ(in.download(), other);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// cudaStreamDestroy with work queued: the work completes, a later
// cudaMemcpy sees it, and the key object released afterwards (the ordinary
// order of destructors) leaves no error.
TEST_F(Pipeline, ADestroyedStreamsWorkCompletes) {
  SCOPED_TRACE(test::seed_trace());
  DeviceBuffer counter(iv_), data(Bytes(plain_.begin(), plain_.begin() + kPiece));
  {
    AES aes(key_.data(), 16);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    aes.encrypt_ctr(counter.get(), data.get(), data.get(), kPieceBlocks, s);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(data.download(), expected(kPiece)) << "cudaMemcpy did not wait for the work";
  }
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// An event recorded after a kernel on one stream orders a copy on another.
TEST_F(Pipeline, AnEventOrdersTwoStreams) {
  SCOPED_TRACE(test::seed_trace());
  AES aes(key_.data(), 16);
  DeviceBuffer counter(iv_), data(Bytes(plain_.begin(), plain_.begin() + kPiece));
  cudaStream_t a, b;
  ASSERT_EQ(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
  cudaEvent_t done;
  ASSERT_EQ(cudaEventCreateWithFlags(&done, cudaEventDisableTiming), cudaSuccess);
  unsigned char *pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, kPiece), cudaSuccess);
  aes.encrypt_ctr(counter.get(), data.get(), data.get(), kPieceBlocks, a);
  ASSERT_EQ(cudaEventRecord(done, a), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(b, done, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned, data.get(), kPiece, cudaMemcpyDeviceToHost, b), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
  EXPECT_EQ(Bytes(pinned, pinned + kPiece), expected(kPiece));
  EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

struct Seen {
  const unsigned char *from;
  Bytes bytes;
};
void take_copy(void *data) {
  auto *seen = static_cast<Seen *>(data);
  seen->bytes.assign(seen->from, seen->from + kPiece);
}

// A host function queued after a kernel and a copy sees the copied output.
TEST_F(Pipeline, AHostFunctionRunsAfterTheWorkBeforeIt) {
  SKIP_WITHOUT("cudaLaunchHostFunc");
  SCOPED_TRACE(test::seed_trace());
  const auto launch_host_func =
      runtime_call<cudaError_t(cudaStream_t, cudaHostFn_t, void *)>("cudaLaunchHostFunc");
  AES aes(key_.data(), 16);
  DeviceBuffer counter(iv_), data(Bytes(plain_.begin(), plain_.begin() + kPiece));
  unsigned char *pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, kPiece), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  Seen seen{pinned, {}};
  aes.encrypt_ctr(counter.get(), data.get(), data.get(), kPieceBlocks, s);
  ASSERT_EQ(cudaMemcpyAsync(pinned, data.get(), kPiece, cudaMemcpyDeviceToHost, s), cudaSuccess);
  ASSERT_EQ(launch_host_func(s, take_copy, &seen), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(seen.bytes, expected(kPiece));
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// Memory from the stream-ordered allocator, used and freed on its stream.
TEST_F(Pipeline, StreamOrderedBuffers) {
  SKIP_WITHOUT("cudaMallocAsync");
  SKIP_WITHOUT("cudaFreeAsync");
  SCOPED_TRACE(test::seed_trace());
  const auto malloc_async = runtime_call<cudaError_t(void **, size_t, cudaStream_t)>("cudaMallocAsync");
  const auto free_async = runtime_call<cudaError_t(void *, cudaStream_t)>("cudaFreeAsync");
  AES aes(key_.data(), 16);
  DeviceBuffer counter(iv_);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  void *buffer = nullptr;
  ASSERT_EQ(malloc_async(&buffer, kPiece, s), cudaSuccess);
  auto *d = static_cast<unsigned char *>(buffer);
  Bytes out(kPiece);
  ASSERT_EQ(cudaMemcpyAsync(d, plain_.data(), kPiece, cudaMemcpyHostToDevice, s), cudaSuccess);
  aes.encrypt_ctr(counter.get(), d, d, kPieceBlocks, s);
  ASSERT_EQ(cudaMemcpyAsync(out.data(), d, kPiece, cudaMemcpyDeviceToHost, s), cudaSuccess);
  ASSERT_EQ(free_async(buffer, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(out, expected(kPiece));
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

}  // namespace
