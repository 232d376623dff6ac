// The emulated device's calls for programs that move host data through the
// device in pieces: pinned host memory, asynchronous copies and memset,
// events, stream flags and queries, the device calls and the memory
// figures, each with the errors the CUDA runtime documents for it. Host
// build only.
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

#include "ornith/gpu/aes.h"
#include "support.h"

namespace {

using ornith_emu::Fault;
using test::Bytes;
using namespace std::chrono_literals;

// Test kernels (not checked: this file is not device code of the library).
void sleep_then_store(int *where, int value, int ms) {
  // The sleep holds the stream busy, so that a test can look at the state before the store has
  // happened.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  *where = value;
}
// Waits (up to 5 s) until |flag| is set, then stores whether it was.
void wait_for_flag(std::atomic<int> *flag, int *seen) {
  // The deadline keeps a test from hanging: if the flag is never set, the kernel ends after 5 s
  // and stores 0, which the test then reports as a failure.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (flag->load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  *seen = flag->load();
}
// Stores 1, the value that wait_for_flag passes on to its result.
void set_flag(std::atomic<int> *flag) { flag->store(1); }
void copy_int(const int *from, int *to) { *to = *from; }

// Queues the slow store on a stream and returns the launch's own error. It does not wait, so where
// must stay valid until the stream has run the kernel.
cudaError_t launch_sleep(cudaStream_t s, int *where, int value, int ms) {
  return ornith_emu::launch(sleep_then_store, dim3(1), dim3(1), 0, s, where, value, ms);
}

// Fixture that clears up on both sides of a test. Errors left over at the end are dropped, not
// reported, so a test need not read every error it provokes.
class EmuPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    ornith_emu::reset_faults();
    cudaGetLastError();
  }
  // The order matters: armed faults go first, so that they cannot hit the wait; then the wait lets
  // queued kernels finish; the error is cleared last, because the wait may itself record one.
  void TearDown() override {
    ornith_emu::reset_faults();
    cudaDeviceSynchronize();
    cudaGetLastError();
  }
};

// The pipeline users write: pinned pieces copied in, encrypted and copied
// out on several streams, against OpenSSL.
TEST_F(EmuPipeline, PiecesThroughStreamsMatchOpenSSL) {
  // Key, counter and text all come from this seed, so the trace shown with a failure lets the same
  // data be made again.
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  // 65536 bytes a piece, or 4096 AES blocks. Seven pieces on three streams do not divide evenly:
  // stream 0 gets pieces 0, 3 and 6, stream 1 gets 1 and 4, stream 2 gets 2 and 5.
  constexpr size_t kPiece = 4096 * 16, kPieces = 7, kStreams = 3;
  const Bytes key = test::random_bytes(rng, 32), iv = test::random_bytes(rng, 16);
  const Bytes plain = test::random_bytes(rng, kPiece * kPieces);
  AES aes(key.data(), 32);
  unsigned char *host_in = nullptr, *host_out = nullptr, *counters = nullptr;
  ASSERT_EQ(cudaMallocHost(&host_in, plain.size()), cudaSuccess);
  ASSERT_EQ(cudaHostAlloc(&host_out, plain.size(), cudaHostAllocDefault), cudaSuccess);
  // One 16-byte slot for each piece. With a single shared slot, a later pass of the loop could
  // overwrite a counter that queued work has still to read.
  ASSERT_EQ(cudaMallocHost(&counters, 16 * kPieces), cudaSuccess);
  std::memcpy(host_in, plain.data(), plain.size());
  // Each stream has a device buffer of one piece, used again for every piece it handles. No wait
  // is needed between them, because work on one stream runs in order.
  cudaStream_t streams[kStreams];
  unsigned char *device[kStreams];
  for (size_t s = 0; s < kStreams; ++s) {
    ASSERT_EQ(cudaStreamCreateWithFlags(&streams[s], cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&device[s], kPiece), cudaSuccess);
  }
  for (size_t p = 0; p < kPieces; ++p) {
    const size_t s = p % kStreams;
    // Piece p starts p * 4096 blocks into the text, so its counter is the iv plus that number:
    // piece 2 starts at iv + 8192. That makes the separate pieces join into a single CTR stream.
    const Bytes counter = test::add_be(iv, p * kPiece / 16);
    std::memcpy(counters + 16 * p, counter.data(), 16);
    ASSERT_EQ(cudaMemcpyAsync(device[s], host_in + p * kPiece, kPiece,
                              cudaMemcpyHostToDevice, streams[s]),
              cudaSuccess);
    // Encrypts in place, with the same buffer as input and output, and takes the length in blocks.
    // It uses the stream of the copies around it, which is what places it between them.
    aes.encrypt_ctr(counters + 16 * p, device[s], device[s], kPiece / 16, streams[s]);
    ASSERT_EQ(cudaMemcpyAsync(host_out + p * kPiece, device[s], kPiece,
                              cudaMemcpyDeviceToHost, streams[s]),
              cudaSuccess);
  }
  // host_out may be read only after every stream has finished, because the copies into it are
  // queued.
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
TEST_F(EmuPipeline, AsyncCopiesAndMemsetKeepStreamOrder) {
  // Queues a chain in which each step needs the one before it, then checks the results in pinned
  // memory. The last part does the same with a pageable destination, where the copy call itself
  // waits.
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  int *dev = nullptr, *pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 4 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 4 * sizeof(int)), cudaSuccess);
  // Known zeroes, so that the check made before the synchronise can tell a copy still to come from
  // one already done.
  std::memset(pinned, 0, 4 * sizeof(int));
  ASSERT_EQ(cudaMemsetAsync(dev, 0, 4 * sizeof(int), s), cudaSuccess);
  ASSERT_EQ(launch_sleep(s, dev, 7, 50), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned, dev, sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
  // Setting all four bytes to 0xff makes the int -1, which is what pinned[1] must show after the
  // copy queued next.
  ASSERT_EQ(cudaMemsetAsync(dev + 1, 0xff, sizeof(int), s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned + 1, dev + 1, sizeof(int), cudaMemcpyDefault, s), cudaSuccess);
  // The kernel sleeps for 50 ms, so at this moment neither it nor the copy behind it should have
  // run.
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
TEST_F(EmuPipeline, NonBlockingStreamsRunBesideTheNullStream) {
  // Sorts out who waits for whom by making kernels depend on each other: a wrong order gives a 0
  // in dev instead of a 1 or the expected value.
  cudaStream_t blocking, non_blocking;
  ASSERT_EQ(cudaStreamCreateWithFlags(&blocking, cudaStreamDefault), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&non_blocking, cudaStreamNonBlocking), cudaSuccess);
  int *dev = nullptr, *pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 4 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 4 * sizeof(int)), cudaSuccess);
  // Zeroes are the failure values below: a kernel that runs too early reads or leaves a 0.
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
  // The flag is static and keeps its value, so it is set back in case the test runs more than once
  // in a process.
  flag = 0;
  // If the non-blocking stream waited for this kernel, the flag could not be set in time, and the
  // kernel would give up after 5 s and store 0 in dev[1].
  ASSERT_EQ(ornith_emu::launch(wait_for_flag, dim3(1), dim3(1), 0, nullptr, &flag, dev + 1),
            cudaSuccess);
  ASSERT_EQ(ornith_emu::launch(set_flag, dim3(1), dim3(1), 0, non_blocking, &flag), cudaSuccess);
  // Copies dev[1] to dev[2] on the blocking stream. It gets the 1 only if it waited for the null
  // stream's kernel; run beside it, it would copy the 0.
  ASSERT_EQ(ornith_emu::launch(copy_int, dim3(1), dim3(1), 0, blocking, dev + 1, dev + 2),
            cudaSuccess);
  // Waiting for this stream is enough for dev[1] as well, since its kernel had to wait for the
  // null stream's.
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

// Asks the same stream while it is idle, busy, finished and destroyed. The 100 ms kernel gives the
// query time to find it busy.
TEST_F(EmuPipeline, StreamQueryTellsWhetherWorkIsDone) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  int *dev = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, sizeof(int)), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  ASSERT_EQ(launch_sleep(s, dev, 1, 100), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  // The call returned cudaErrorNotReady, but that is a status: nothing may be recorded, or polling
  // loops would leave errors behind.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not ready is not an error";
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

// Uses two non-blocking streams, which have no order between them, so that any order seen between
// a and b must come from the event.
TEST_F(EmuPipeline, EventsRecordQuerySynchronizeTimeAndWait) {
  cudaStream_t a, b;
  ASSERT_EQ(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
  cudaEvent_t start, stop, untimed, never;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&stop, cudaEventBlockingSync), cudaSuccess);
  // This event is recorded like the others but keeps no time, so it can be waited for and not
  // measured.
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&never), cudaSuccess);
  int *dev = nullptr, *pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&dev, 2 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(dev, 0, 2 * sizeof(int)), cudaSuccess);

  EXPECT_EQ(cudaEventQuery(never), cudaSuccess) << "an event never recorded is done";
  EXPECT_EQ(cudaEventSynchronize(never), cudaSuccess);
  // start is recorded before the kernel and stop after it, so the time between them includes the
  // kernel's 100 ms sleep.
  ASSERT_EQ(cudaEventRecord(start, a), cudaSuccess);
  ASSERT_EQ(launch_sleep(a, dev, 3, 100), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(stop, a), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(untimed, a), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(stop), cudaErrorNotReady);
  float ms = -1;
  // While stop is pending there is no time to give, and the call says not ready instead of
  // waiting.
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorNotReady);
  // Stream b's copy waits for the event, so it sees the kernel's value.
  ASSERT_EQ(cudaStreamWaitEvent(b, stop, 0), cudaSuccess);
  // Without the wait queued just before, b would copy at once and deliver the 0 that the memset
  // left in dev.
  ASSERT_EQ(cudaMemcpyAsync(pinned, dev, sizeof(int), cudaMemcpyDeviceToHost, b), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
  EXPECT_EQ(*pinned, 3) << "the stream did not wait for the event";
  ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(stop), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  // The kernel sleeps for 100 ms; 90 leaves some room for the clock, and the wide upper bound
  // catches a wrong unit or an unset value on a slow machine.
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
  // The refused call must leave never unchanged: it still holds the live event, which the loop
  // below destroys.
  EXPECT_EQ(cudaEventCreateWithFlags(&never, 0x80), cudaErrorInvalidValue);
  EXPECT_EQ(cudaEventCreate(nullptr), cudaErrorInvalidValue);
  for (cudaEvent_t e : {start, stop, untimed, never}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  // start still holds the old handle. Every call given it has to report that it is no longer an
  // event.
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
TEST_F(EmuPipeline, EventDestroyedWhilePendingAndRecordedAgain) {
  // The first half destroys an event while its record is still queued behind a 50 ms kernel; the
  // second records one event twice.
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
  // The variable takes a new event; the handle it held was destroyed above.
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
  // The first record is done at this point, so the event would answer cudaSuccess if the second
  // record below did not replace it.
  ASSERT_EQ(cudaEventSynchronize(e), cudaSuccess);
  ASSERT_EQ(launch_sleep(s, dev, 2, 100), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady) << "the last record counts";
  EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_F(EmuPipeline, PinnedMemoryAndItsErrors) {
  // Covers both ways to get pinned memory and checks that each kind of memory is accepted by its
  // own free call alone. The proper frees at the end show that the refused ones had no effect.
  void *p = nullptr, *q = nullptr, *d = nullptr;
  ASSERT_EQ(cudaMallocHost(&p, 100), cudaSuccess);
  ASSERT_EQ(cudaHostAlloc(&q, 100, cudaHostAllocPortable | cudaHostAllocMapped |
                                       cudaHostAllocWriteCombined),
            cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d, 100), cudaSuccess);
  std::memset(p, 1, 100);  // host memory, usable directly
  void *bad = &p;
  EXPECT_EQ(cudaHostAlloc(&bad, 100, 0x40), cudaErrorInvalidValue);
  EXPECT_EQ(bad, static_cast<void *>(&p)) << "a refused call wrote its pointer";
  EXPECT_EQ(cudaMallocHost(nullptr, 100), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue) << "pinned memory is not cudaFree's";
  EXPECT_EQ(cudaFreeHost(d), cudaErrorInvalidValue) << "device memory is not cudaFreeHost's";
  void *heap = std::malloc(16);
  EXPECT_EQ(cudaFreeHost(heap), cudaErrorInvalidValue);
  std::free(heap);
  EXPECT_EQ(cudaFreeHost(nullptr), cudaSuccess);
  // Makes the next request fail as if memory had run out, though 16 bytes would normally be
  // granted.
  ornith_emu::inject(Fault::kAllocation);
  EXPECT_EQ(cudaMallocHost(&bad, 16), cudaErrorMemoryAllocation);
  cudaGetLastError();
  EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(q), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(p), cudaErrorInvalidValue) << "freed twice";
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  cudaGetLastError();
}

// The asynchronous copies' and memset's own errors: each refused call
// queues nothing.
TEST_F(EmuPipeline, AsyncCopyAndMemsetErrors) {
  void *d = nullptr, *p = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&p, 64), cudaSuccess);
  char pageable[64] = {};
  // Destroyed at once, so that the rows below can pass a handle which no longer names a stream.
  cudaStream_t gone;
  ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
  const struct {
    const char *name;
    std::function<cudaError_t()> call;
    // The error each row must both return and record. In each refused row one thing is wrong, so
    // the error can be traced to it: 65 bytes of a 64-byte block, for example.
    cudaError_t error;
  } cases[] = {
      {"null destination", [&] { return cudaMemcpyAsync(nullptr, p, 8, cudaMemcpyHostToDevice, nullptr); }, cudaErrorInvalidValue},
      {"null source", [&] { return cudaMemcpyAsync(d, nullptr, 8, cudaMemcpyHostToDevice, nullptr); }, cudaErrorInvalidValue},
      {"pageable as the device side", [&] { return cudaMemcpyAsync(pageable, p, 8, cudaMemcpyHostToDevice, nullptr); }, cudaErrorInvalidValue},
      {"past the allocation's end", [&] { return cudaMemcpyAsync(d, p, 65, cudaMemcpyHostToDevice, nullptr); }, cudaErrorInvalidValue},
      {"bad direction", [&] { return cudaMemcpyAsync(d, p, 8, static_cast<cudaMemcpyKind>(7), nullptr); }, cudaErrorInvalidMemcpyDirection},
      {"destroyed stream", [&] { return cudaMemcpyAsync(d, p, 8, cudaMemcpyHostToDevice, gone); }, cudaErrorInvalidResourceHandle},
      {"memset on null", [&] { return cudaMemsetAsync(nullptr, 0, 8, nullptr); }, cudaErrorInvalidValue},
      {"memset on pageable memory", [&] { return cudaMemsetAsync(pageable, 0, 8, nullptr); }, cudaErrorInvalidValue},
      {"memset past the end", [&] { return cudaMemsetAsync(d, 0, 65, nullptr); }, cudaErrorInvalidValue},
      {"memset on a destroyed stream", [&] { return cudaMemsetAsync(d, 0, 8, gone); }, cudaErrorInvalidResourceHandle},
      {"zero bytes", [&] { return cudaMemcpyAsync(nullptr, nullptr, 0, cudaMemcpyHostToDevice, nullptr); }, cudaSuccess},
      {"zero-byte memset", [&] { return cudaMemsetAsync(nullptr, 0, 0, nullptr); }, cudaSuccess},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.error);
    EXPECT_EQ(cudaGetLastError(), c.error);
  }
  // Arms a fault for copies; the arguments below are valid, so the error must come from it.
  ornith_emu::inject(Fault::kCopy);
  EXPECT_EQ(cudaMemcpyAsync(d, p, 8, cudaMemcpyHostToDevice, nullptr), cudaErrorInvalidValue)
      << "the copy fault covers the asynchronous copy";
  cudaGetLastError();
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
}

TEST_F(EmuPipeline, StreamCreateWithFlagsErrors) {
  // Starts as null, so the check below shows that a refused call creates no stream. Stream flags
  // are 0 or 1, which makes 2 the first invalid value.
  cudaStream_t s = nullptr;
  EXPECT_EQ(cudaStreamCreateWithFlags(&s, 2), cudaErrorInvalidValue);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(cudaStreamCreateWithFlags(nullptr, cudaStreamNonBlocking), cudaErrorInvalidValue);
  cudaGetLastError();
}

TEST_F(EmuPipeline, OneDeviceAndItsProperties) {
  // There is a single device, number 0, so both neighbours 1 and -1 must be refused, and a refusal
  // must also be recorded as the last error.
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
  cudaDeviceProp prop;
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetDeviceProperties(nullptr, 0), cudaErrorInvalidValue);
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.major, 5);
  EXPECT_EQ(prop.minor, 2);
  EXPECT_EQ(prop.unifiedAddressing, 1);
  // Kernels are not offered pageable memory, which agrees with the refusal of pageable pointers as
  // the device side of asynchronous copies.
  EXPECT_EQ(prop.pageableMemoryAccess, 0);
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  EXPECT_GE(prop.asyncEngineCount, 1);
  EXPECT_GE(prop.multiProcessorCount, 1);
  // Converted to a string so that the characters are compared, not the address of the array.
  EXPECT_NE(std::string(prop.name), "");
  size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(prop.totalGlobalMem, total);
  cudaGetLastError();
}

// Device memory counts against the device's capacity; pinned host memory
// does not.
TEST_F(EmuPipeline, MemoryInfoFollowsAllocations) {
  // Takes the free figure after each step and compares it with the one before: down by exactly 1
  // MiB for device memory, unchanged for pinned memory, and back at the start in the end.
  size_t free0 = 0, total = 0, free1 = 0, free2 = 0;
  ASSERT_EQ(cudaMemGetInfo(&free0, &total), cudaSuccess);
  EXPECT_LE(free0, total);
  void *d = nullptr, *p = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 1 << 20), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
  EXPECT_EQ(free0 - free1, size_t{1} << 20);
  ASSERT_EQ(cudaMallocHost(&p, 1 << 20), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free2, &total), cudaSuccess);
  EXPECT_EQ(free2, free1);
  void *too_much = nullptr;
  // Asks for a single byte more than is left, the smallest request that must fail.
  EXPECT_EQ(cudaMalloc(&too_much, free2 + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(too_much, nullptr);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
  EXPECT_EQ(free1, free0);
  EXPECT_EQ(cudaMemGetInfo(nullptr, &total), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemGetInfo(&free1, nullptr), cudaErrorInvalidValue);
  cudaGetLastError();
}

// Without a device every new call fails with cudaErrorNoDevice; after a
// kernel fault each reports the sticky error.
TEST_F(EmuPipeline, NewCallsFollowTheDevicesFaults) {
  // Everything the calls need is created before any fault is armed, so that a failing call in the
  // loop can be put down to the fault and not to its arguments.
  void *d = nullptr, *p = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&p, 64), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaEvent_t e;
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  float ms;
  size_t free = 0, total = 0;
  int device = 0;
  cudaDeviceProp prop;
  const struct {
    const char *name;
    // Each entry would be a proper call on a working device; the loop changes the state of the
    // device, not the call.
    std::function<cudaError_t()> call;
  } calls[] = {
      {"cudaMemcpyAsync", [&] { return cudaMemcpyAsync(d, p, 64, cudaMemcpyHostToDevice, s); }},
      {"cudaMemsetAsync", [&] { return cudaMemsetAsync(d, 0, 64, s); }},
      {"cudaMallocHost", [&] { void *q; return cudaMallocHost(&q, 64); }},
      {"cudaHostAlloc", [&] { void *q; return cudaHostAlloc(&q, 64, 0); }},
      {"cudaMemGetInfo", [&] { return cudaMemGetInfo(&free, &total); }},
      {"cudaStreamCreateWithFlags", [&] { cudaStream_t t; return cudaStreamCreateWithFlags(&t, 1); }},
      {"cudaStreamQuery", [&] { return cudaStreamQuery(s); }},
      {"cudaStreamWaitEvent", [&] { return cudaStreamWaitEvent(s, e, 0); }},
      {"cudaEventCreate", [&] { cudaEvent_t f; return cudaEventCreate(&f); }},
      {"cudaEventRecord", [&] { return cudaEventRecord(e, s); }},
      {"cudaEventQuery", [&] { return cudaEventQuery(e); }},
      {"cudaEventSynchronize", [&] { return cudaEventSynchronize(e); }},
      {"cudaEventElapsedTime", [&] { return cudaEventElapsedTime(&ms, e, e); }},
      {"cudaSetDevice", [&] { return cudaSetDevice(0); }},
      {"cudaGetDevice", [&] { return cudaGetDevice(&device); }},
      {"cudaGetDeviceProperties", [&] { return cudaGetDeviceProperties(&prop, 0); }},
  };
  for (const auto &c : calls) {
    SCOPED_TRACE(c.name);
    ornith_emu::inject(Fault::kNoDevice);
    EXPECT_EQ(c.call(), cudaErrorNoDevice);
    ornith_emu::reset_faults();
    ornith_emu::inject(Fault::kKernelFault);
    // The flag is null, so the kernel's body must not run: the armed fault has to take its place.
    // The launch itself still succeeds, and the failure appears when the stream is synchronised.
    ASSERT_EQ(ornith_emu::launch(set_flag, dim3(1), dim3(1), 0, s, nullptr), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorLaunchFailure);
    // The error is sticky: the synchronise has already reported it, and the next call must report
    // it again.
    EXPECT_EQ(c.call(), cudaErrorLaunchFailure);
    // Also ends the sticky error, so that the next row, and the calls that free everything after
    // the loop, find a working device.
    ornith_emu::reset_faults();
    cudaGetLastError();
  }
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
}

}  // namespace
