// ornith::launch is the library's one way to start a kernel: the runtime's
// <<<grid, block, 0, stream>>> under nvcc, the emulated device otherwise. The
// launch status is left with the runtime (cudaGetLastError).
#ifndef ORNITH_GPU_LAUNCH_H
#define ORNITH_GPU_LAUNCH_H

#include <cuda_runtime.h>

namespace ornith {

template <class... Params, class... Args>
inline void launch(void (*kernel)(Params...), dim3 grid, dim3 block,
                   cudaStream_t stream, Args... args) {
#if defined(__CUDACC__)
  kernel<<<grid, block, 0, stream>>>(args...);
#else
  ornith_emu::launch(kernel, grid, block, 0, stream, args...);
#endif
}

}  // namespace ornith

#endif
