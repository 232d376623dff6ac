// The emulated device's streams and events: the order of work on a stream,
// the legacy default stream's order against blocking streams for every
// kernel, copy and memset, non-blocking and per-thread streams, destroyed
// streams' work, host functions and callbacks, queries, and events with
// their errors. Host build only.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emu_kernels.h"
#include "ornith/gpu/aes.h"
#include "support.h"

namespace {

using ornith_emu::Fault;
using test::Bytes;
using namespace emu_test;

// The legacy default stream: its work waits for work queued before it on
// other streams, and theirs waits for it.
TEST_F(EmuTest, NullStreamIsOrderedAgainstEveryStream) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  std::atomic<int> flag{0};
  int *seen = nullptr;
  ASSERT_EQ(cudaMalloc(&seen, 2 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(ornith_emu::launch(slow_set_flag, dim3(1), dim3(1), 0, s, &flag, 1), cudaSuccess);
  ASSERT_EQ(ornith_emu::launch(copy_flag, dim3(1), dim3(1), 0, nullptr, &flag, seen), cudaSuccess);
  ASSERT_EQ(ornith_emu::launch(slow_set_flag, dim3(1), dim3(1), 0, nullptr, &flag, 2), cudaSuccess);
  ASSERT_EQ(ornith_emu::launch(copy_flag, dim3(1), dim3(1), 0, s, &flag, seen + 1), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  int host[2] = {};
  ASSERT_EQ(cudaMemcpy(host, seen, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host[0], 1) << "the null stream ran before the other stream's work";
  EXPECT_EQ(host[1], 2) << "the stream ran before the null stream's work";
  EXPECT_EQ(cudaFree(seen), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// The pipeline users write: pinned pieces copied in, encrypted and copied
// out on several streams, against OpenSSL.
TEST_F(EmuTest, PiecesThroughStreamsMatchOpenSSL) {
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  constexpr size_t kPiece = 4096 * 16, kPieces = 7, kStreams = 3;
  const Bytes key = test::random_bytes(rng, 32), iv = test::random_bytes(rng, 16);
  const Bytes plain = test::random_bytes(rng, kPiece * kPieces);
  AES aes(key.data(), 32);
  unsigned char *host_in = nullptr, *host_out = nullptr, *counters = nullptr;
  ASSERT_EQ(cudaMallocHost(&host_in, plain.size()), cudaSuccess);
  ASSERT_EQ(cudaHostAlloc(&host_out, plain.size(), cudaHostAllocDefault), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&counters, 16 * kPieces), cudaSuccess);
  std::memcpy(host_in, plain.data(), plain.size());
  cudaStream_t streams[kStreams];
  unsigned char *device[kStreams];
  for (size_t s = 0; s < kStreams; ++s) {
    ASSERT_EQ(cudaStreamCreateWithFlags(&streams[s], cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&device[s], kPiece), cudaSuccess);
  }
  for (size_t p = 0; p < kPieces; ++p) {
    const size_t s = p % kStreams;
    const Bytes counter = test::add_be(iv, p * kPiece / 16);
    std::memcpy(counters + 16 * p, counter.data(), 16);
    ASSERT_EQ(cudaMemcpyAsync(device[s], host_in + p * kPiece, kPiece,
                              cudaMemcpyHostToDevice, streams[s]),
              cudaSuccess);
    aes.encrypt_ctr(counters + 16 * p, device[s], device[s], kPiece / 16, streams[s]);
    ASSERT_EQ(cudaMemcpyAsync(host_out + p * kPiece, device[s], kPiece,
                              cudaMemcpyDeviceToHost, streams[s]),
              cudaSuccess);
  }
  for (cudaStream_t s : streams) ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(Bytes(host_out, host_out + plain.size()), test::evp("AES-256-CTR", key, iv, plain));
  for (size_t s = 0; s < kStreams; ++s) {
    EXPECT_EQ(cudaFree(device[s]), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(streams[s]), cudaSuccess);
  }
  EXPECT_EQ(cudaFreeHost(host_in), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(host_out), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(counters), cudaSuccess);
}

// Copies and memsets on a stream run after the work queued before them and
// before the work queued after them.
TEST_F(EmuTest, AsyncCopiesAndMemsetKeepStreamOrder) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  int *dev = nullptr, *pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 4 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 4 * sizeof(int)), cudaSuccess);
  std::memset(pinned, 0, 4 * sizeof(int));
  ASSERT_EQ(cudaMemsetAsync(dev, 0, 4 * sizeof(int), s), cudaSuccess);
  ASSERT_EQ(launch_sleep(s, dev, 7, 50), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned, dev, sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(dev + 1, 0xff, sizeof(int), s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned + 1, dev + 1, sizeof(int), cudaMemcpyDefault, s), cudaSuccess);
  EXPECT_EQ(pinned[0], 0) << "a pinned copy returned before the kernel before it ran";
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(pinned[0], 7);
  EXPECT_EQ(pinned[1], -1);
  // A pageable destination: the call returns with the copy done.
  ASSERT_EQ(launch_sleep(s, dev + 2, 9, 50), cudaSuccess);
  int pageable = 0;
  ASSERT_EQ(cudaMemcpyAsync(&pageable, dev + 2, sizeof(int), cudaMemcpyDeviceToHost, s),
            cudaSuccess);
  EXPECT_EQ(pageable, 9);
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// The legacy null stream waits for blocking streams (and they for it); a
// non-blocking stream runs beside it.
TEST_F(EmuTest, NonBlockingStreamsRunBesideTheNullStream) {
  cudaStream_t blocking, non_blocking;
  ASSERT_EQ(cudaStreamCreateWithFlags(&blocking, cudaStreamDefault), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&non_blocking, cudaStreamNonBlocking), cudaSuccess);
  int *dev = nullptr, *pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 4 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 4 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(dev, 0, 4 * sizeof(int)), cudaSuccess);
  // The null stream's copy waits for the blocking stream's kernel.
  ASSERT_EQ(launch_sleep(blocking, dev, 5, 50), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned, dev, sizeof(int), cudaMemcpyDeviceToHost, nullptr),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  EXPECT_EQ(pinned[0], 5);
  // The null stream's kernel waits for a flag that only the non-blocking
  // stream sets: it sees it only if the two run side by side.
  static std::atomic<int> flag{0};
  flag = 0;
  ASSERT_EQ(ornith_emu::launch(wait_for_flag, dim3(1), dim3(1), 0, nullptr, &flag, dev + 1),
            cudaSuccess);
  ASSERT_EQ(ornith_emu::launch(raise_flag, dim3(1), dim3(1), 0, non_blocking, &flag), cudaSuccess);
  ASSERT_EQ(ornith_emu::launch(copy_int, dim3(1), dim3(1), 0, blocking, dev + 1, dev + 2),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(blocking), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(pinned, dev, 4 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(pinned[1], 1) << "the non-blocking stream waited for the null stream";
  EXPECT_EQ(pinned[2], 1) << "the blocking stream did not wait for the null stream";
  // cudaDeviceSynchronize waits for non-blocking streams too.
  ASSERT_EQ(launch_sleep(non_blocking, dev + 3, 8, 50), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(pinned, dev + 3, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(pinned[0], 8);
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(blocking), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(non_blocking), cudaSuccess);
}

TEST_F(EmuTest, StreamQueryTellsWhetherWorkIsDone) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  int *dev = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, sizeof(int)), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  ASSERT_EQ(launch_sleep(s, dev, 1, 100), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not ready is not an error";
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

TEST_F(EmuTest, EventsRecordQuerySynchronizeTimeAndWait) {
  cudaStream_t a, b;
  ASSERT_EQ(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
  cudaEvent_t start, stop, untimed, never;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&stop, cudaEventBlockingSync), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&never), cudaSuccess);
  int *dev = nullptr, *pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 2 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(dev, 0, 2 * sizeof(int)), cudaSuccess);

  EXPECT_EQ(cudaEventQuery(never), cudaSuccess) << "an event never recorded is done";
  EXPECT_EQ(cudaEventSynchronize(never), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(start, a), cudaSuccess);
  ASSERT_EQ(launch_sleep(a, dev, 3, 100), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(stop, a), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(untimed, a), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(stop), cudaErrorNotReady);
  float ms = -1;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorNotReady);
  // Stream b's copy waits for the event, so it sees the kernel's value.
  ASSERT_EQ(cudaStreamWaitEvent(b, stop, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned, dev, sizeof(int), cudaMemcpyDeviceToHost, b), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
  EXPECT_EQ(*pinned, 3) << "the stream did not wait for the event";
  ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(stop), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  EXPECT_GE(ms, 90.0f);
  EXPECT_LT(ms, 60000.0f);
  EXPECT_EQ(cudaEventElapsedTime(nullptr, start, stop), cudaErrorInvalidValue);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, untimed), cudaErrorInvalidResourceHandle)
      << "an event without timing";
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, never), cudaErrorInvalidResourceHandle)
      << "an event never recorded";
  EXPECT_EQ(cudaStreamWaitEvent(b, never, 0), cudaSuccess) << "nothing to wait for";
  EXPECT_EQ(cudaStreamWaitEvent(b, stop, cudaEventWaitExternal), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(b, stop, 4), cudaErrorInvalidValue);
  EXPECT_EQ(cudaEventCreateWithFlags(&never, 0x80), cudaErrorInvalidValue);
  EXPECT_EQ(cudaEventCreate(nullptr), cudaErrorInvalidValue);
  for (cudaEvent_t e : {start, stop, untimed, never}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(start), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventQuery(start), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventRecord(start, a), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
}

// A recorded event that is destroyed before its record runs is released
// once it has run; recording again moves what later waits see.
TEST_F(EmuTest, EventDestroyedWhilePendingAndRecordedAgain) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  int *dev = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, sizeof(int)), cudaSuccess);
  cudaEvent_t e;
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  ASSERT_EQ(launch_sleep(s, dev, 1, 50), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(e), cudaSuccess);
  ASSERT_EQ(launch_sleep(s, dev, 2, 100), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady) << "the last record counts";
  EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

void count_thread(std::atomic<unsigned long> *threads) { threads->fetch_add(1); }

TEST_F(EmuTest, UnknownStreamsAreRefused) {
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

TEST_F(EmuTest, StreamCreateWithFlagsErrors) {
  cudaStream_t s = nullptr;
  EXPECT_EQ(cudaStreamCreateWithFlags(&s, 2), cudaErrorInvalidValue);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(cudaStreamCreateWithFlags(nullptr, cudaStreamNonBlocking), cudaErrorInvalidValue);
  cudaGetLastError();
}

// The legacy default stream's rule for every copy and memset: work on a
// blocking stream waits for the null stream's work queued before it,
// whichever host memory the copy uses, and a copy with a pageable side or
// between host buffers returns only once it is done (the runtime's API
// synchronisation rules). Each case queues a slow null-stream kernel that
// still reads dev[0] and writes dev[1], then the operation on a blocking
// stream, and checks what the kernel read and what the operation saw.
TEST_F(EmuTest, BlockingStreamsWaitForTheNullStreamInEveryCopyAndMemset) {
  int *dev = nullptr, *pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 4 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 4 * sizeof(int)), cudaSuccess);
  int pageable[4] = {};
  enum class Sees { kOutput, kInputKept };
  const struct {
    const char *name;
    // Runs the operation on |s|; |host| is the host buffer it uses.
    std::function<cudaError_t(cudaStream_t, int *host)> op;
    int *host;
    Sees sees;
    bool done_on_return;  // a copy to pageable memory
  } cases[] = {
      {"device to pageable host", [&](cudaStream_t s, int *h) {
         return cudaMemcpyAsync(h, dev + 1, sizeof(int), cudaMemcpyDeviceToHost, s); },
       pageable, Sees::kOutput, true},
      {"device to pinned host", [&](cudaStream_t s, int *h) {
         return cudaMemcpyAsync(h, dev + 1, sizeof(int), cudaMemcpyDeviceToHost, s); },
       pinned, Sees::kOutput, false},
      {"device to pageable host, by cudaMemcpyDefault", [&](cudaStream_t s, int *h) {
         return cudaMemcpyAsync(h, dev + 1, sizeof(int), cudaMemcpyDefault, s); },
       pageable, Sees::kOutput, true},
      {"pageable host to device", [&](cudaStream_t s, int *h) {
         *h = 99; return cudaMemcpyAsync(dev, h, sizeof(int), cudaMemcpyHostToDevice, s); },
       pageable, Sees::kInputKept, false},
      {"pinned host to device", [&](cudaStream_t s, int *h) {
         *h = 99; return cudaMemcpyAsync(dev, h, sizeof(int), cudaMemcpyHostToDevice, s); },
       pinned, Sees::kInputKept, false},
      {"device to device", [&](cudaStream_t s, int *) {
         return cudaMemcpyAsync(dev, dev + 3, sizeof(int), cudaMemcpyDeviceToDevice, s); },
       nullptr, Sees::kInputKept, false},
      {"memset", [&](cudaStream_t s, int *) { return cudaMemsetAsync(dev, 0x7f, sizeof(int), s); },
       nullptr, Sees::kInputKept, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    const int init[4] = {5, 0, 0, 99};
    ASSERT_EQ(cudaMemcpy(dev, init, sizeof init, cudaMemcpyHostToDevice), cudaSuccess);
    if (c.host) *c.host = 0;
    ASSERT_EQ(ornith_emu::launch(sleep_then_copy, dim3(1), dim3(1), 0, nullptr,
                                 static_cast<const int *>(dev), dev + 1, 100),
              cudaSuccess);
    ASSERT_EQ(c.op(s, c.host), cudaSuccess);
    if (c.done_on_return) {
      EXPECT_EQ(*c.host, 5) << "returned before the copy was done";
    }
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    int got[4] = {};
    ASSERT_EQ(cudaMemcpy(got, dev, sizeof got, cudaMemcpyDeviceToHost), cudaSuccess);
    if (c.sees == Sees::kOutput)
      EXPECT_EQ(*c.host, 5) << "the copy ran before the null stream's kernel wrote";
    else
      EXPECT_EQ(got[1], 5) << "the operation changed the kernel's input while it ran";
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  }
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// And the other way: the null stream's copies, memsets and kernels wait
// for the work queued before them on blocking streams, the per-thread
// default stream among them.
TEST_F(EmuTest, TheNullStreamWaitsForBlockingStreamsInEveryCopyAndMemset) {
  int *dev = nullptr, *pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 2 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, sizeof(int)), cudaSuccess);
  cudaStream_t created;
  ASSERT_EQ(cudaStreamCreate(&created), cudaSuccess);
  int pageable = 0;
  const struct {
    const char *name;
    cudaStream_t stream;
    std::function<cudaError_t()> op;  // on the null stream, reading dev[0]
    int *host;                        // where it leaves what it read
  } cases[] = {
      {"cudaMemcpy to pageable", created,
       [&] { return cudaMemcpy(&pageable, dev, sizeof(int), cudaMemcpyDeviceToHost); }, &pageable},
      {"cudaMemcpyAsync to pinned, then synchronised", created, [&] {
         cudaMemcpyAsync(pinned, dev, sizeof(int), cudaMemcpyDeviceToHost, nullptr);
         return cudaStreamSynchronize(cudaStreamLegacy); }, pinned},
      {"cudaMemcpy after the per-thread stream", cudaStreamPerThread,
       [&] { return cudaMemcpy(&pageable, dev, sizeof(int), cudaMemcpyDeviceToHost); }, &pageable},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    *c.host = 0;
    ASSERT_EQ(cudaMemset(dev, 0, 2 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(launch_sleep(c.stream, dev, 6, 100), cudaSuccess);
    ASSERT_EQ(c.op(), cudaSuccess);
    EXPECT_EQ(*c.host, 6) << "the null stream ran before the blocking stream's kernel";
  }
  EXPECT_EQ(cudaStreamDestroy(created), cudaSuccess);
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// cudaStreamDestroy with work queued is legal: the work completes, and
// every synchronisation after it that would have waited for the stream
// waits for it.
TEST_F(EmuTest, ADestroyedStreamsWorkIsWaitedFor) {
  int *pinned = nullptr, *dev = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dev, sizeof(int)), cudaSuccess);
  int pageable = 0;
  const struct {
    const char *name;
    std::function<cudaError_t()> wait;
    const int *seen;
  } cases[] = {
      {"cudaDeviceSynchronize", [] { return cudaDeviceSynchronize(); }, pinned},
      {"cudaStreamSynchronize of the null stream", [] { return cudaStreamSynchronize(nullptr); }, pinned},
      {"cudaStreamSynchronize of cudaStreamLegacy",
       [] { return cudaStreamSynchronize(cudaStreamLegacy); }, pinned},
      {"cudaFree", [] {
         void *p = nullptr;
         cudaMalloc(&p, 16);
         return cudaFree(p); }, pinned},
      {"cudaMemcpy", [&] { return cudaMemcpy(&pageable, dev, sizeof(int), cudaMemcpyDeviceToHost); },
       &pageable},
      {"a null-stream event", [] {
         cudaEvent_t e;
         cudaEventCreate(&e);
         cudaEventRecord(e, nullptr);
         const cudaError_t r = cudaEventSynchronize(e);
         cudaEventDestroy(e);
         return r; }, pinned},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    *pinned = 0;
    pageable = 0;
    ASSERT_EQ(cudaMemset(dev, 0, sizeof(int)), cudaSuccess);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(launch_sleep(s, dev, 4, 100), cudaSuccess);
    ASSERT_EQ(launch_sleep(s, pinned, 4, 0), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(c.wait(), cudaSuccess);
    EXPECT_EQ(*c.seen, 4) << "the wait returned before the destroyed stream's work";
  }
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// The ordinary order of destructors: a key object outlives the stream its
// work was queued on; its release waits for that work, so the output is
// complete and no false fault follows from freed round keys.
TEST_F(EmuTest, AKeyObjectReleasedAfterItsStreamIsDestroyed) {
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  const Bytes key = test::random_bytes(rng, 16), iv = test::random_bytes(rng, 16);
  const Bytes plain = test::random_bytes(rng, 16 * 4096);
  unsigned char *buf = nullptr, *ctr = nullptr;
  ASSERT_EQ(cudaMallocHost(&buf, plain.size()), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&ctr, 16), cudaSuccess);
  std::memcpy(buf, plain.data(), plain.size());
  std::memcpy(ctr, iv.data(), 16);
  {
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    AES aes(key.data(), 16);
    ASSERT_EQ(ornith_emu::launch(sleep_ms, dim3(1), dim3(1), 0, s, 100), cudaSuccess);
    aes.encrypt_ctr(ctr, buf, buf, plain.size() / 16, s);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  }  // ~AES: cudaFree of the round keys
  EXPECT_EQ(Bytes(buf, buf + plain.size()), test::evp("AES-128-CTR", key, iv, plain))
      << "the release did not wait for the destroyed stream's kernel";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "a false fault";
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(buf), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(ctr), cudaSuccess);
}

// The special handles: cudaStreamLegacy is the null stream;
// cudaStreamPerThread is each host thread's own blocking stream. Neither
// can be destroyed.
TEST_F(EmuTest, LegacyAndPerThreadHandles) {
  std::atomic<int> flag{0};
  int *seen = nullptr;
  ASSERT_EQ(cudaMalloc(&seen, 2 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(ornith_emu::launch(slow_set_flag, dim3(1), dim3(1), 0, cudaStreamPerThread, &flag, 1),
            cudaSuccess);
  ASSERT_EQ(ornith_emu::launch(copy_flag, dim3(1), dim3(1), 0, cudaStreamLegacy, &flag, seen),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(cudaStreamLegacy), cudaSuccess);
  int host[2] = {};
  ASSERT_EQ(cudaMemcpy(host, seen, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host[0], 1) << "the legacy stream did not wait for the per-thread stream";
  // Another thread's per-thread stream is its own: a kernel there that waits
  // for a flag this thread's per-thread stream raises later still sees it.
  std::atomic<int> other{0};
  std::thread t([&] {
    ornith_emu::launch(wait_for_flag, dim3(1), dim3(1), 0, cudaStreamPerThread, &other, seen + 1);
    cudaStreamSynchronize(cudaStreamPerThread);
  });
  ASSERT_EQ(ornith_emu::launch(raise_flag, dim3(1), dim3(1), 0, cudaStreamPerThread, &other),
            cudaSuccess);
  t.join();
  ASSERT_EQ(cudaMemcpy(host, seen, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host[1], 1);
  EXPECT_EQ(cudaStreamQuery(cudaStreamPerThread), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(cudaStreamLegacy), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamDestroy(cudaStreamPerThread), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaFree(seen), cudaSuccess);
}

struct HostCall {
  std::atomic<int> *flag;
  int seen_flag = -1;
  cudaError_t status = cudaErrorUnknown;
  cudaStream_t stream = nullptr;
};
void read_flag(void *data) {
  auto *c = static_cast<HostCall *>(data);
  c->seen_flag = c->flag->load();
}
void read_flag_callback(cudaStream_t stream, cudaError_t status, void *data) {
  auto *c = static_cast<HostCall *>(data);
  c->seen_flag = c->flag->load();
  c->status = status;
  c->stream = stream;
}

// Host functions and callbacks run in stream order, after the work queued
// before them; a callback gets its stream and the device's status.
TEST_F(EmuTest, HostFunctionsAndCallbacksRunInStreamOrder) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  std::atomic<int> flag{0};
  HostCall fn{&flag}, cb{&flag};
  ASSERT_EQ(ornith_emu::launch(slow_set_flag, dim3(1), dim3(1), 0, s, &flag, 1), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(s, read_flag, &fn), cudaSuccess);
  ASSERT_EQ(cudaStreamAddCallback(s, read_flag_callback, &cb, 0), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(fn.seen_flag, 1);
  EXPECT_EQ(cb.seen_flag, 1);
  EXPECT_EQ(cb.status, cudaSuccess);
  EXPECT_EQ(cb.stream, s);
  const struct {
    const char *name;
    std::function<cudaError_t()> call;
    cudaError_t error;
  } errors[] = {
      {"no host function", [&] { return cudaLaunchHostFunc(s, nullptr, nullptr); }, cudaErrorInvalidValue},
      {"no callback", [&] { return cudaStreamAddCallback(s, nullptr, nullptr, 0); }, cudaErrorInvalidValue},
      {"callback flags", [&] { return cudaStreamAddCallback(s, read_flag_callback, &cb, 1); },
       cudaErrorInvalidValue},
  };
  for (const auto &e : errors) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.call(), e.error);
    EXPECT_EQ(cudaGetLastError(), e.error);
  }
  // After a kernel fault the callback still runs and is told.
  // The stream is held by a kernel that waits for |go| until both are queued.
  static std::atomic<int> go{0};
  static int seen = 0;
  ASSERT_EQ(ornith_emu::launch(wait_for_flag, dim3(1), dim3(1), 0, s, &go, &seen), cudaSuccess);
  ornith_emu::inject(Fault::kKernelFault);
  ASSERT_EQ(ornith_emu::launch(raise_flag, dim3(1), dim3(1), 0, s, &flag), cudaSuccess);
  ASSERT_EQ(cudaStreamAddCallback(s, read_flag_callback, &cb, 0), cudaSuccess);
  go = 1;
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorLaunchFailure);
  EXPECT_EQ(cb.status, cudaErrorLaunchFailure);
  ornith_emu::reset_faults();
  cudaGetLastError();
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// A thread's per-thread default stream is its own for its lifetime and ends
// with it: a thread started after another ended (which may get its
// std::thread::id) has a stream of its own, not the ended one's queue. The
// ended stream's work still runs, and the device waits for it.
TEST_F(EmuTest, APerThreadStreamEndsWithItsThread) {
  std::atomic<int> go{0};
  int *seen = nullptr;
  ASSERT_EQ(cudaMallocHost(&seen, 2 * sizeof(int)), cudaSuccess);
  seen[0] = seen[1] = 0;
  std::thread first([&] {
    ornith_emu::launch(wait_for_flag, dim3(1), dim3(1), 0, cudaStreamPerThread, &go, seen);
  });
  first.join();
  std::thread second([&] {
    ornith_emu::launch(copy_int, dim3(1), dim3(1), 0, cudaStreamPerThread, seen, seen + 1);
    seen[1] += 10 * (cudaStreamSynchronize(cudaStreamPerThread) == cudaSuccess);
    // The ended thread's kernel is still waiting.
    seen[1] += 100 * (cudaStreamQuery(cudaStreamPerThread) == cudaSuccess);
  });
  second.join();
  EXPECT_EQ(seen[1], 110) << "the second thread's stream waited for the first thread's work";
  EXPECT_EQ(seen[0], 0);
  go = 1;
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(seen[0], 1) << "the ended stream's work did not run";
  EXPECT_EQ(cudaFreeHost(seen), cudaSuccess);
}

// What a host function or stream callback calls from the runtime it does
// not get: every call fails with cudaErrorNotPermitted (none may wait for
// the stream that runs it), and the stream goes on.
struct RuntimeCalls {
  cudaStream_t stream;
  cudaError_t results[6];
};
constexpr const char *kCallNames[] = {"cudaDeviceSynchronize", "cudaStreamSynchronize",
                                      "cudaMemcpy", "cudaMalloc", "cudaStreamQuery",
                                      "cudaLaunchHostFunc"};
void nothing(void *) {}
void call_the_runtime(void *data) {
  auto *c = static_cast<RuntimeCalls *>(data);
  int host = 0, *device = nullptr;
  c->results[0] = cudaDeviceSynchronize();
  c->results[1] = cudaStreamSynchronize(c->stream);
  c->results[2] = cudaMemcpy(&host, &host, sizeof host, cudaMemcpyHostToHost);
  c->results[3] = cudaMalloc(&device, 16);
  c->results[4] = cudaStreamQuery(c->stream);
  c->results[5] = cudaLaunchHostFunc(c->stream, nothing, nullptr);
}
void CUDART_CB call_the_runtime_callback(cudaStream_t, cudaError_t, void *data) {
  call_the_runtime(data);
}

// finishes: the work queued on |s| has run within 5 s.
bool finishes(cudaStream_t s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (cudaStreamQuery(s) == cudaErrorNotReady && std::chrono::steady_clock::now() < end)
    sleep_ms(1);
  return cudaStreamQuery(s) == cudaSuccess;
}

TEST_F(EmuTest, CallbacksThatCallTheRuntimeAreRefused) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  const struct {
    const char *name;
    std::function<cudaError_t(RuntimeCalls *)> queue;
  } cases[] = {
      {"host function", [&](RuntimeCalls *c) { return cudaLaunchHostFunc(s, call_the_runtime, c); }},
      {"callback",
       [&](RuntimeCalls *c) { return cudaStreamAddCallback(s, call_the_runtime_callback, c, 0); }},
  };
  static_assert(sizeof kCallNames / sizeof kCallNames[0] ==
                    sizeof RuntimeCalls::results / sizeof(cudaError_t),
                "a name for each call");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeCalls calls{s, {}};
    ASSERT_EQ(c.queue(&calls), cudaSuccess);
    // A call that waited for the stream running it would never return.
    if (!finishes(s)) {
      ADD_FAILURE() << "the stream hangs in its callback";
      std::_Exit(1);
    }
    for (size_t i = 0; i < sizeof calls.results / sizeof calls.results[0]; ++i)
      EXPECT_EQ(calls.results[i], cudaErrorNotPermitted) << kCallNames[i];
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the callback's errors are not this thread's";
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

}  // namespace
