// The emulated device under a resource limit (emu_limits_test.sh runs it
// under ulimit -u and ulimit -v): creates up to 16 non-blocking streams,
// launches a 64-block grid on each and on the null stream and waits for
// the device. Every call must succeed or give the runtime's error for
// exhausted resources (cudaErrorMemoryAllocation, and
// cudaErrorLaunchOutOfResources for a launch); every accepted grid must run
// whole. Prints what it got and exits 0, or 1 naming the call that gave
// anything else. A C++ exception out of a call would end it by SIGABRT.
#include <cuda_runtime.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

std::atomic<unsigned> g_blocks{0};
void count_block() { if (threadIdx.x == 0) g_blocks.fetch_add(1); }

constexpr unsigned kStreams = 16, kBlocks = 64;

bool unexpected(const char *call, cudaError_t e, cudaError_t exhausted) {
  if (e == cudaSuccess || e == exhausted) return false;
  std::printf("emu_limits_probe: %s gave %s\n", call, cudaGetErrorName(e));
  return true;
}

}  // namespace

int main() {
  std::vector<cudaStream_t> streams{nullptr};
  for (unsigned i = 0; i < kStreams; ++i) {
    cudaStream_t s = nullptr;
    const cudaError_t e = cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
    if (unexpected("cudaStreamCreateWithFlags", e, cudaErrorMemoryAllocation)) return 1;
    if (e != cudaSuccess) break;
    streams.push_back(s);
  }
  unsigned launched = 0, refused = 0;
  for (cudaStream_t s : streams) {
    const cudaError_t e = ornith_emu::launch(count_block, dim3(kBlocks), dim3(32), 0, s);
    if (e == cudaErrorMemoryAllocation) continue;  // the stream's worker could not start
    if (unexpected("a launch", e, cudaErrorLaunchOutOfResources)) return 1;
    (e == cudaSuccess ? launched : refused) += 1;
  }
  cudaGetLastError();
  if (unexpected("cudaDeviceSynchronize", cudaDeviceSynchronize(), cudaSuccess)) return 1;
  if (g_blocks.load() != launched * kBlocks) {
    std::printf("emu_limits_probe: %u blocks ran of %u launched\n", g_blocks.load(),
                launched * kBlocks);
    return 1;
  }
  std::printf("emu_limits_probe: %zu streams, %u grids run, %u refused\n", streams.size() - 1,
              launched, refused);
  return 0;
}
