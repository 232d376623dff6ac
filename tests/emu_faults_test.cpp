// The emulated device's faults and sticky errors, call by call: without a
// device every call fails; after a kernel fault every later call, the
// error queries included, returns its sticky error; the counted faults
// fire once; and the last error of other failures is the thread's to
// read and clear. Host build only.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "emu_kernels.h"

namespace {

using ornith_emu::Fault;
using namespace emu_test;

// Queues a kernel of one thread that sets a flag, and returns whether the launch was accepted, not
// how the kernel ended. The flag is static because the kernel may run after this function has
// returned. A null stream means the default stream.
cudaError_t launch_one(cudaStream_t stream) {
  static std::atomic<int> flag{0};
  return ornith_emu::launch(set_flag, dim3(1), dim3(1), 0, stream, &flag, 1);
}

// One call of the runtime API on a live stream and a live allocation, and
// whether it waits for the device's queued work.
struct Call {
  // Shown in failure traces, and also the key by which call() finds a row.
  const char *name;
  // Selects the rows for WaitingCallsReportAFaultQueuedBeforeThem. A call marked true there must
  // report a fault that nobody has waited for yet.
  bool waits;
  std::function<cudaError_t(cudaStream_t, void *)> run;
};

// Some rows use up their arguments: cudaFree releases the memory and cudaStreamDestroy the stream.
// A test that lets those take effect has to supply fresh ones for the next row. The memory must
// hold at least 16 bytes, the size that the copy and the memset touch.
const Call kCalls[] = {
    {"cudaMalloc", false, [](cudaStream_t, void *) { void *p = nullptr; return cudaMalloc(&p, 16); }},
    {"cudaFree", true, [](cudaStream_t, void *p) { return cudaFree(p); }},
    {"cudaMemcpy", true, [](cudaStream_t, void *p) {
       char host[16] = {};
       return cudaMemcpy(p, host, sizeof host, cudaMemcpyHostToDevice);
     }},
    {"cudaMemset", true, [](cudaStream_t, void *p) { return cudaMemset(p, 0, 16); }},
    {"cudaStreamCreate", false, [](cudaStream_t, void *) { cudaStream_t s; return cudaStreamCreate(&s); }},
    {"cudaStreamSynchronize", true, [](cudaStream_t s, void *) { return cudaStreamSynchronize(s); }},
    {"cudaStreamSynchronize(null)", true,
     [](cudaStream_t, void *) { return cudaStreamSynchronize(nullptr); }},
    {"cudaStreamDestroy", false, [](cudaStream_t s, void *) { return cudaStreamDestroy(s); }},
    {"cudaDeviceSynchronize", true, [](cudaStream_t, void *) { return cudaDeviceSynchronize(); }},
    {"launch", false, [](cudaStream_t s, void *) { return launch_one(s); }},
};

// Throws on an unknown name, so a misspelt row fails the test at once. The returned reference
// points into kCalls, which lives as long as the program, so tables may keep it.
const Call &call(const std::string &name) {
  for (const Call &c : kCalls)
    if (name == c.name) return c;
  throw std::invalid_argument("no call " + name);
}

// Gives each test a live stream and a 16-byte allocation, and puts the device back in order
// afterwards whatever fault the test left armed. Cleanup results are ignored because the test may
// already have released either object.
class EmuFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&memory_, 16), cudaSuccess);
    cudaGetLastError();
  }
  void TearDown() override {
    // Has to come first: with a fault still in force the two cleanup calls would report that fault
    // instead of doing plain cleanup.
    ornith_emu::reset_faults();
    cudaStreamDestroy(stream_);  // may have been destroyed by the call
    cudaFree(memory_);
    // Drops any error from the test or from the cleanup above, so the next test starts clear.
    cudaGetLastError();
  }
  cudaStream_t stream_ = nullptr;
  void *memory_ = nullptr;
};

TEST_F(EmuFaults, WithoutADeviceEveryCallFails) {
  for (const Call &c : kCalls) {
    SCOPED_TRACE(c.name);
    // Armed and reset within each row, so every call meets the absence by itself. The refused
    // cudaFree and cudaStreamDestroy must leave their objects alone, since later rows use the same
    // ones.
    ornith_emu::inject(Fault::kNoDevice);
    EXPECT_EQ(c.run(stream_, memory_), cudaErrorNoDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
    ornith_emu::reset_faults();
  }
  // Starting from -1 shows that the count is written even though the call fails: it must become 0,
  // so a program that reads only the count sees no device.
  int count = -1;
  ornith_emu::inject(Fault::kNoDevice);
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  EXPECT_EQ(count, 0);
  ornith_emu::reset_faults();
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cudaFree(memory_), cudaSuccess) << "the memory outlived the absence";
  // The memory is already released, and freeing null is harmless, so TearDown has nothing to free
  // twice.
  memory_ = nullptr;
}

// In the child of a fork of a process that has used the device, the
// device's threads and state are not there: every call fails at once with
// cudaErrorInitializationError (cudaGetDeviceCount too, with 0 devices),
// none hangs. The parent's device goes on.
TEST_F(EmuFaults, InTheChildOfAForkEveryCallFails) {
  ASSERT_EQ(launch_one(stream_), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(10);  // a call that hangs ends the child by SIGALRM
    int wrong = 0;
    for (const Call &c : kCalls) {
      const cudaError_t e = c.run(stream_, memory_);
      if (e != cudaErrorInitializationError) {
        std::fprintf(stderr, "%s gave %s\n", c.name, cudaGetErrorName(e));
        ++wrong;
      }
    }
    int count = -1;
    if (cudaGetDeviceCount(&count) != cudaErrorInitializationError || count != 0) ++wrong;
    if (cudaGetLastError() != cudaErrorInitializationError) ++wrong;
    std::_Exit(wrong == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child hung or crashed: signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "a call in the child did not fail";
  EXPECT_EQ(launch_one(stream_), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(EmuFaults, AfterAKernelFaultEveryCallReportsIt) {
  for (const Call &c : kCalls) {
    SCOPED_TRACE(c.name);
    // A separate allocation for each row, because the cudaFree row releases it.
    void *p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 16), cudaSuccess);
    ornith_emu::inject(Fault::kKernelFault);
    ASSERT_EQ(launch_one(stream_), cudaSuccess) << "the faulting launch is accepted";
    // Waiting here makes the fault happen before the call under test. Without it calls that do not
    // wait, such as cudaMalloc, could run ahead of the kernel and succeed.
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaErrorLaunchFailure);
    EXPECT_EQ(c.run(stream_, p), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    int count = 0;
    // Counting devices is the exception to the sticky error: it succeeds while the other calls
    // fail.
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess) << "the device is still there";
    ornith_emu::reset_faults();
    // In the cudaFree row the first free reported the launch failure but did release p, so a
    // second one is an invalid value. In the other rows p is still live and this is its first
    // free.
    EXPECT_EQ(cudaFree(p), std::string(c.name) == "cudaFree" ? cudaErrorInvalidValue : cudaSuccess)
        << "cudaFree releases its memory after a fault, and only then";
  }
}

// A call that waits for the device sees the fault of a kernel queued before
// it, without a synchronisation of its own.
TEST_F(EmuFaults, WaitingCallsReportAFaultQueuedBeforeThem) {
  for (const Call &c : kCalls) {
    if (!c.waits) continue;
    SCOPED_TRACE(c.name);
    void *p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 16), cudaSuccess);
    ornith_emu::inject(Fault::kKernelFault);
    ASSERT_EQ(launch_one(stream_), cudaSuccess);
    // Unlike the test above, nothing waits between the launch and this call, so the error can
    // appear reliably only if the call waits for the kernel itself.
    EXPECT_EQ(c.run(stream_, p), cudaErrorLaunchFailure);
    ornith_emu::reset_faults();
    // Unchecked, because in the cudaFree row p is already gone. The error that leaves is cleared
    // on the next line.
    cudaFree(p);
    cudaGetLastError();
  }
}

TEST_F(EmuFaults, CountedFaultsFireOnTheKthCallOnce) {
  const struct {
    Fault fault;
    const Call &call;
    cudaError_t error;
  } cases[] = {{Fault::kAllocation, call("cudaMalloc"), cudaErrorMemoryAllocation},
               {Fault::kCopy, call("cudaMemcpy"), cudaErrorInvalidValue},
               {Fault::kLaunch, call("launch"), cudaErrorNoKernelImageForDevice}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call.name);
    // Armed with 3, the fault lets calls one and two succeed, fails the third and is then spent,
    // so the fourth succeeds again.
    ornith_emu::inject(c.fault, 3);
    EXPECT_EQ(c.call.run(stream_, memory_), cudaSuccess);
    EXPECT_EQ(c.call.run(stream_, memory_), cudaSuccess);
    EXPECT_EQ(c.call.run(stream_, memory_), c.error);
    EXPECT_EQ(cudaGetLastError(), c.error);
    EXPECT_EQ(c.call.run(stream_, memory_), cudaSuccess);
  }
  // If the first count stayed in force, the first cudaMalloc would succeed; if both were kept, the
  // second would fail. Failure followed by success shows that only the newer count of 1 applied.
  ornith_emu::inject(Fault::kAllocation, 2);
  ornith_emu::inject(Fault::kAllocation, 1);  // arming again replaces the count
  EXPECT_EQ(call("cudaMalloc").run(stream_, memory_), cudaErrorMemoryAllocation);
  EXPECT_EQ(call("cudaMalloc").run(stream_, memory_), cudaSuccess);
}


// Empty bodies suffice here and in callback, since only the result of queueing them is checked.
void host_fn(void *) {}
void callback(cudaStream_t, cudaError_t, void *) {}

// Without a device every new call fails with cudaErrorNoDevice; after a
// kernel fault each reports the sticky error.
TEST_F(EmuTest, NewCallsFollowTheDevicesFaults) {
  // These objects are made once and shared by all rows, so a call refused under either fault must
  // not destroy them. The lambdas capture them by reference.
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
  static char pageable[64];
  const struct {
    const char *name;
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
      {"cudaDeviceGetAttribute", [&] { return cudaDeviceGetAttribute(&device, cudaDevAttrWarpSize, 0); }},
      {"cudaLaunchHostFunc", [&] { return cudaLaunchHostFunc(s, host_fn, nullptr); }},
      {"cudaStreamAddCallback", [&] { return cudaStreamAddCallback(s, callback, nullptr, 0); }},
      {"cudaHostRegister", [&] { return cudaHostRegister(pageable, sizeof pageable, 0); }},
      {"cudaHostGetDevicePointer", [&] { void *q; return cudaHostGetDevicePointer(&q, p, 0); }},
      {"cudaMallocAsync", [&] { void *q; return cudaMallocAsync(&q, 64, s); }},
      {"cudaFreeAsync", [&] { return cudaFreeAsync(d, s); }},
      {"cudaPointerGetAttributes", [&] { cudaPointerAttributes a; return cudaPointerGetAttributes(&a, d); }},
  };
  for (const auto &c : calls) {
    SCOPED_TRACE(c.name);
    ornith_emu::inject(Fault::kNoDevice);
    EXPECT_EQ(c.call(), cudaErrorNoDevice);
    // The device has to be back before the next fault is armed, or the launch below would be
    // refused with cudaErrorNoDevice.
    ornith_emu::reset_faults();
    ornith_emu::inject(Fault::kKernelFault);
    ASSERT_EQ(ornith_emu::launch(raise_flag, dim3(1), dim3(1), 0, s, nullptr), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorLaunchFailure);
    EXPECT_EQ(c.call(), cudaErrorLaunchFailure);
    ornith_emu::reset_faults();
    // Resetting the faults does not touch the thread's own last error, so it is cleared
    // separately.
    cudaGetLastError();
  }
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  // Succeeds only if cudaFreeAsync left d alone when it reported the sticky error. That differs
  // from cudaFree, which releases its memory even then.
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
}


TEST_F(EmuTest, PeekAtLastErrorLeavesItForGetLastError) {
  char a = 0, b = 1;
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  // The named copy kinds are 0 to 4, so 5 is refused for its direction.
  EXPECT_EQ(cudaMemcpy(&a, &b, 1, static_cast<cudaMemcpyKind>(5)), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidMemcpyDirection) << "peeking cleared it";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidMemcpyDirection) << "a success cleared it";
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

// A kernel fault's error is sticky: cudaGetLastError returns it and does
// not clear it, cudaPeekAtLastError returns it, and so do the calls after
// them, however often asked, as the runtime documents for
// cudaErrorIllegalAddress and cudaErrorLaunchFailure (the process must end).
TEST_F(EmuTest, ErrorQueriesReturnTheStickyErrorForever) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ornith_emu::inject(Fault::kKernelFault);
  ASSERT_EQ(launch_one(s), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorLaunchFailure);
  // The rows run in this order and the order matters: each one shows that the call before it,
  // whether a read, a synchronisation or a device reset, did not clear the error.
  const struct {
    const char *name;
    std::function<cudaError_t()> call;
  } queries[] = {
      {"cudaGetLastError", [] { return cudaGetLastError(); }},
      {"cudaGetLastError again", [] { return cudaGetLastError(); }},
      {"cudaPeekAtLastError", [] { return cudaPeekAtLastError(); }},
      {"cudaGetLastError after a peek", [] { return cudaGetLastError(); }},
      {"cudaDeviceSynchronize", [] { return cudaDeviceSynchronize(); }},
      {"cudaGetLastError after a synchronisation", [] { return cudaGetLastError(); }},
      {"cudaDeviceReset", [] { return cudaDeviceReset(); }},
      {"cudaGetLastError after a reset", [] { return cudaGetLastError(); }},
      {"cudaPeekAtLastError at the end", [] { return cudaPeekAtLastError(); }},
  };
  for (const auto &q : queries) {
    SCOPED_TRACE(q.name);
    EXPECT_EQ(q.call(), cudaErrorLaunchFailure);
  }
  ornith_emu::reset_faults();
  // Two records are involved. The reset clears the device's sticky error, but the thread still
  // holds the last error it was given; the first read returns and clears that one, and the second
  // finds nothing.
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << "the thread's record of it";
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "only the test switch clears it";
}

// The error queries of a thread that made no failing call return the
// sticky error too: it belongs to the device, not to the thread.
TEST_F(EmuTest, OtherThreadsSeeTheStickyError) {
  ornith_emu::inject(Fault::kKernelFault);
  ASSERT_EQ(launch_one(nullptr), cudaSuccess);
  cudaError_t seen[2] = {cudaSuccess, cudaSuccess};
  // Joined at once, so the main thread reads seen only after the writes are finished, and the
  // captured references stay valid.
  std::thread([&] {
    cudaDeviceSynchronize();
    seen[0] = cudaGetLastError();
    seen[1] = cudaPeekAtLastError();
  }).join();
  EXPECT_EQ(seen[0], cudaErrorLaunchFailure);
  EXPECT_EQ(seen[1], cudaErrorLaunchFailure);
  // The thread above made a failing call of its own, so its record could explain the error. Here
  // each query runs on a new thread as its only call, so the error can come only from the device.
  for (auto query : {cudaPeekAtLastError, cudaGetLastError}) {
    std::thread([&] { seen[0] = query(); }).join();
    EXPECT_EQ(seen[0], cudaErrorLaunchFailure) << "a thread that called nothing else";
  }
}

}  // namespace
