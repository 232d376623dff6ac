// The emulated device's fault rules, call by call, and the order of its
// streams: what every host test stands on. Built for the host build only.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using ornith_emu::Fault;

// The flag is atomic so that a kernel and the code that queued it may touch it from different
// threads without a data race.
void set_flag(std::atomic<int> *flag, int value) { flag->store(value); }
// The 50 ms pause gives a copy_flag queued later on another stream ample time to overtake this
// store. If the streams were not ordered, the copy would read the old value and the test would see
// it.
void slow_set_flag(std::atomic<int> *flag, int value) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  flag->store(value);
}
void copy_flag(std::atomic<int> *from, int *to) { *to = from->load(); }

// The flag is static because the launch only queues the kernel, which may run after this function
// has returned; a local flag would be gone by then.
cudaError_t launch_one(cudaStream_t stream) {
  static std::atomic<int> flag{0};
  return ornith_emu::launch(set_flag, dim3(1), dim3(1), 0, stream, &flag, 1);
}

// One call of the runtime API on a live stream and a live allocation, and
// whether it waits for the device's queued work.
struct Call {
  const char *name;
  // Selects the calls that must report a queued fault without an earlier synchronisation; calls
  // marked false may return before the kernel has run.
  bool waits;
  // Each entry uses the argument it needs and ignores the other. The cudaFree and
  // cudaStreamDestroy entries can release theirs, so a caller must not count on it after a
  // successful run.
  std::function<cudaError_t(cudaStream_t, void *)> run;
};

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

// Returns a reference into kCalls, which lives as long as the program, so callers may keep it. An
// unknown name throws, so a misspelt one ends the test instead of picking a wrong entry.
const Call &call(const std::string &name) {
  for (const Call &c : kCalls)
    if (name == c.name) return c;
  throw std::invalid_argument("no call " + name);
}

class EmuFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&memory_, 16), cudaSuccess);
    // Reading the last error also clears it, so each test starts from cudaSuccess.
    cudaGetLastError();
  }
  void TearDown() override {
    // The faults go first; while one is in force, the two releases below would be refused as well.
    ornith_emu::reset_faults();
    cudaStreamDestroy(stream_);  // may have been destroyed by the call
    // The pointer is null when a test has already freed the memory, and cudaFree accepts null.
    cudaFree(memory_);
    cudaGetLastError();
  }
  cudaStream_t stream_ = nullptr;
  void *memory_ = nullptr;
};

TEST_F(EmuFaults, WithoutADeviceEveryCallFails) {
  for (const Call &c : kCalls) {
    SCOPED_TRACE(c.name);
    ornith_emu::inject(Fault::kNoDevice);
    // One stream and one allocation serve the whole table, even its cudaFree and cudaStreamDestroy
    // entries: a call refused for want of a device releases nothing.
    EXPECT_EQ(c.run(stream_, memory_), cudaErrorNoDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
    ornith_emu::reset_faults();
  }
  // Starts at -1 so that the 0 expected below proves that the failing call wrote the count.
  int count = -1;
  ornith_emu::inject(Fault::kNoDevice);
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  EXPECT_EQ(count, 0);
  ornith_emu::reset_faults();
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cudaFree(memory_), cudaSuccess) << "the memory outlived the absence";
  memory_ = nullptr;
}

TEST_F(EmuFaults, AfterAKernelFaultEveryCallReportsIt) {
  for (const Call &c : kCalls) {
    SCOPED_TRACE(c.name);
    void *p = nullptr;
    // Each round needs its own allocation, because the cudaFree entry really releases the one it
    // is given.
    ASSERT_EQ(cudaMalloc(&p, 16), cudaSuccess);
    ornith_emu::inject(Fault::kKernelFault);
    ASSERT_EQ(launch_one(stream_), cudaSuccess) << "the faulting launch is accepted";
    // This wait brings the fault to light before the call under test, so calls that do not wait
    // must report it too.
    EXPECT_EQ(cudaStreamSynchronize(stream_), cudaErrorLaunchFailure);
    EXPECT_EQ(c.run(stream_, p), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess) << "the device is still there";
    ornith_emu::reset_faults();
    // A second free shows whether the call released the memory: it is invalid after the cudaFree
    // entry and succeeds after the others.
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
    EXPECT_EQ(c.run(stream_, p), cudaErrorLaunchFailure);
    ornith_emu::reset_faults();
    // The cudaFree entry may have released this memory already, so the result is ignored and the
    // next line clears any error it left.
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
    // A count of 3 lets two calls pass, fails the third and is then used up, so the fourth
    // succeeds without a reset.
    ornith_emu::inject(c.fault, 3);
    EXPECT_EQ(c.call.run(stream_, memory_), cudaSuccess);
    EXPECT_EQ(c.call.run(stream_, memory_), cudaSuccess);
    EXPECT_EQ(c.call.run(stream_, memory_), c.error);
    EXPECT_EQ(cudaGetLastError(), c.error);
    EXPECT_EQ(c.call.run(stream_, memory_), cudaSuccess);
  }
  ornith_emu::inject(Fault::kAllocation, 2);
  ornith_emu::inject(Fault::kAllocation, 1);  // arming again replaces the count
  // Had the count of 2 survived, this call would succeed and the next one fail.
  EXPECT_EQ(call("cudaMalloc").run(stream_, memory_), cudaErrorMemoryAllocation);
  EXPECT_EQ(call("cudaMalloc").run(stream_, memory_), cudaSuccess);
}

// The legacy default stream: its work waits for work queued before it on
// other streams, and theirs waits for it.
TEST(EmuStreams, NullStreamIsOrderedAgainstEveryStream) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  std::atomic<int> flag{0};
  int *seen = nullptr;
  ASSERT_EQ(cudaMalloc(&seen, 2 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(ornith_emu::launch(slow_set_flag, dim3(1), dim3(1), 0, s, &flag, 1), cudaSuccess);
  // Must wait for the slow store of 1 on the other stream; run too early, it would copy the
  // initial 0.
  ASSERT_EQ(ornith_emu::launch(copy_flag, dim3(1), dim3(1), 0, nullptr, &flag, seen), cudaSuccess);
  ASSERT_EQ(ornith_emu::launch(slow_set_flag, dim3(1), dim3(1), 0, nullptr, &flag, 2), cudaSuccess);
  // The opposite direction: it must wait for the null stream's slow store of 2; run too early, it
  // would copy the 1 left by the first store.
  ASSERT_EQ(ornith_emu::launch(copy_flag, dim3(1), dim3(1), 0, s, &flag, seen + 1), cudaSuccess);
  // Waiting for this stream is enough: its last kernel comes after the null stream's work, which
  // comes after the first store. The local flag is therefore no longer in use when the test ends.
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  int host[2] = {};
  ASSERT_EQ(cudaMemcpy(host, seen, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host[0], 1) << "the null stream ran before the other stream's work";
  EXPECT_EQ(host[1], 2) << "the stream ran before the null stream's work";
  EXPECT_EQ(cudaFree(seen), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

}  // namespace
