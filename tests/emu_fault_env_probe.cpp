// The emulated device with ORNITH_EMU_FAULT as the environment set it: prints
// the results of cudaGetDeviceCount, three cudaMalloc, three cudaMemcpy and,
// after reset_faults, one more cudaMalloc, as "name=error" words on one
// line. emu_fault_env_test.sh runs it with each value.
#include <cuda_runtime.h>

#include <cstdio>

int main() {
  int count = -1;
  std::printf("count=%d", static_cast<int>(cudaGetDeviceCount(&count)));
  void *p[3] = {};
  for (int i = 0; i < 3; ++i) std::printf(" malloc%d=%d", i + 1, static_cast<int>(cudaMalloc(&p[i], 64)));
  unsigned char host[64] = {};
  for (int i = 0; i < 3; ++i)
    std::printf(" copy%d=%d", i + 1,
                static_cast<int>(cudaMemcpy(p[0], host, sizeof host, cudaMemcpyHostToDevice)));
  ornith_emu::reset_faults();
  void *q = nullptr;
  std::printf(" reset-malloc=%d\n", static_cast<int>(cudaMalloc(&q, 64)));
  return 0;
}
