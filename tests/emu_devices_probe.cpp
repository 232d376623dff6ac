// The emulated device's devices as ORNITH_EMU_DEVICES and
// CUDA_VISIBLE_DEVICES made them: prints cudaGetDeviceCount's error and
// count, each device's PCI bus (cudaGetDeviceProperties), cudaSetDevice's
// error for the first ordinal past them, the current device after
// cudaSetDevice to the last one, and another thread's current device, as
// "name=value" words on one line. emu_devices_test.sh runs it with each
// setting.
#include <cuda_runtime.h>

#include <cstdio>
#include <thread>

int main() {
  int count = -1;
  std::printf("count=%d/", static_cast<int>(cudaGetDeviceCount(&count)));
  std::printf("%d buses=", count);
  for (int d = 0; d < count; ++d) {
    cudaDeviceProp prop;
    if (cudaGetDeviceProperties(&prop, d) != cudaSuccess) return 1;
    std::printf(d ? ",%d" : "%d", prop.pciBusID);
  }
  std::printf(" past=%d", static_cast<int>(cudaSetDevice(count < 0 ? 0 : count)));
  if (count > 0) {
    int current = -1, other = -1;
    if (cudaSetDevice(count - 1) != cudaSuccess || cudaGetDevice(&current) != cudaSuccess) return 1;
    std::thread([&other] { cudaGetDevice(&other); }).join();
    std::printf(" current=%d other=%d", current, other);
  }
  std::printf("\n");
  return 0;
}
