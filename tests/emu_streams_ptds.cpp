// The per-thread default stream as a program built with
// CUDA_API_PER_THREAD_DEFAULT_STREAM has it: for every call CUDA 11.8's
// header maps to its per-thread entry point, stream 0 (or the null stream
// a call implies) is the calling thread's per-thread default stream, which
// waits for the legacy stream only, not for the other blocking streams.
// Part of emu_streams_test. Host build only.
#define CUDA_API_PER_THREAD_DEFAULT_STREAM
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "emu_kernels.h"

namespace {

using namespace emu_test;

int g_symbol = 0;  // a device symbol's host shadow, as the emulated device has it

void raise(void *flag) { static_cast<std::atomic<int> *>(flag)->store(1); }
void CUDART_CB raise_callback(cudaStream_t, cudaError_t, void *flag) { raise(flag); }

// A blocking stream is held by a kernel waiting for a flag: work on the
// legacy stream would wait for it, work on this thread's per-thread stream
// does not. Each call, with stream 0, must be done once this thread's
// per-thread stream is synchronised (the synchronous ones: on return),
// the held stream still waiting.
TEST_F(EmuTest, StreamZeroIsThePerThreadStreamForEveryMappedCall) {
  cudaStream_t held;
  ASSERT_EQ(cudaStreamCreate(&held), cudaSuccess);
  std::atomic<int> go{0}, flag{0};
  int *device = nullptr, *pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&device, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, 2 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(ornith_emu::launch(wait_for_flag, dim3(1), dim3(1), 0, held, &go, pinned + 1),
            cudaSuccess);
  cudaEvent_t event;
  ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
  void *ordered = nullptr;
  int host = 0;
  const int seven = 7;
  const struct {
    const char *name;
    std::function<cudaError_t()> call;
    std::function<bool()> done;
  } cases[] = {
      {"kernel launch",
       [&] { return ornith_emu::launch(sleep_then_store, dim3(1), dim3(1), 0, 0, device, 3, 0); },
       [&] { return cudaMemcpyAsync(&host, device, sizeof host, cudaMemcpyDeviceToHost, cudaStreamPerThread) == cudaSuccess && host == 3; }},
      {"cudaMemsetAsync", [&] { return cudaMemsetAsync(device, 1, sizeof(int)); },
       [&] { return cudaMemcpyAsync(&host, device, sizeof host, cudaMemcpyDeviceToHost, cudaStreamPerThread) == cudaSuccess && host == 0x01010101; }},
      {"cudaMemcpyAsync",
       [&] { return cudaMemcpyAsync(pinned, device, sizeof(int), cudaMemcpyDeviceToHost); },
       [&] { return pinned[0] == 0x01010101; }},
      {"cudaMemcpy", [&] { return cudaMemcpy(device, &seven, sizeof seven, cudaMemcpyHostToDevice); },
       [&] { return cudaMemcpyAsync(&host, device, sizeof host, cudaMemcpyDeviceToHost, cudaStreamPerThread) == cudaSuccess && host == 7; }},
      {"cudaMemset", [&] { return cudaMemset(device, 2, sizeof(int)); },
       [&] { return cudaMemcpyAsync(&host, device, sizeof host, cudaMemcpyDeviceToHost, cudaStreamPerThread) == cudaSuccess && host == 0x02020202; }},
      {"cudaMemcpyToSymbol", [&] { return cudaMemcpyToSymbol(g_symbol, &seven, sizeof seven); },
       [&] { return g_symbol == 7; }},
      {"cudaMemcpyFromSymbol",
       [&] { host = 0; return cudaMemcpyFromSymbol(&host, g_symbol, sizeof host); },
       [&] { return host == 7; }},
      {"cudaLaunchHostFunc", [&] { flag = 0; return cudaLaunchHostFunc(0, raise, &flag); },
       [&] { return flag == 1; }},
      {"cudaStreamAddCallback",
       [&] { flag = 0; return cudaStreamAddCallback(0, raise_callback, &flag, 0); },
       [&] { return flag == 1; }},
      {"cudaEventRecord", [&] { return cudaEventRecord(event); },
       [&] { return cudaEventQuery(event) == cudaSuccess; }},
      {"cudaMallocAsync", [&] { return cudaMallocAsync(&ordered, 64, 0); },
       [&] { return ordered != nullptr; }},
      {"cudaFreeAsync", [&] { return cudaFreeAsync(ordered, 0); },
       [&] {
         cudaPointerAttributes a;
         return cudaPointerGetAttributes(&a, ordered) == cudaSuccess &&
                a.type == cudaMemoryTypeUnregistered;
       }},
      {"cudaStreamSynchronize",
       [&] {
         host = 0;
         ornith_emu::launch(sleep_then_store, dim3(1), dim3(1), 0, cudaStreamPerThread, &host, 5, 20);
         return cudaStreamSynchronize(0);
       },
       [&] { return host == 5; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.call(), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    EXPECT_TRUE(c.done()) << "not run on the per-thread stream";
    EXPECT_EQ(cudaStreamQuery(held), cudaErrorNotReady) << "waited for another blocking stream";
  }
  // cudaStreamQuery(0) and cudaStreamWaitEvent(0, ...) are the per-thread
  // stream's: it waits for an event of the held stream.
  ASSERT_EQ(cudaEventRecord(event, held), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(0, event, 0), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(0), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(cudaStreamPerThread), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(cudaStreamLegacy), cudaSuccess);
  go = 1;
  ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(held), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
  EXPECT_EQ(cudaFree(device), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(held), cudaSuccess);
}

}  // namespace
