// The emulated device: a small subset of the CUDA runtime API, with CUDA's
// names, signatures and error codes, backed by CPU threads. Device sources
// and test programs written against the runtime API compile unchanged as C++
// against this header and run on the host.
//
// What it emulates: kernels launched with ornith's launch helper are queued on
// their stream and return at once; a pool of CPU threads runs the grid, one
// thread block at a time per CPU thread and the threads of a block in turn
// (no barriers or shared memory). Work on one stream runs in queue order; the
// null stream is the legacy default stream, ordered against every other
// stream. cudaMemcpy, cudaMemset, cudaFree and the synchronise calls wait for
// queued work as they do on a GPU. "Device memory" is host memory.
#ifndef ORNITH_EMU_CUDA_RUNTIME_H
#define ORNITH_EMU_CUDA_RUNTIME_H

#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>

#define ORNITH_EMU_API __attribute__((visibility("default")))

// ORNITH_EMU_RUNTIME tells a program that it is built against the emulated
// device, which also offers the test-only fault switch below
// (ornith_emu::inject). The build defines it: the ornith::emu target and
// ornith-emu.pc, so that code that includes no runtime header sees it too.
#ifndef ORNITH_EMU_RUNTIME
#error "the emulated device's cuda_runtime.h needs ORNITH_EMU_RUNTIME: build with ornith::emu or pkg-config ornith-emu"
#endif

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
};

struct CUstream_st;
typedef struct CUstream_st *cudaStream_t;

enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorNoDevice = 100,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorLaunchFailure = 719,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

extern "C" {
ORNITH_EMU_API cudaError_t cudaMalloc(void **devPtr, size_t size);
ORNITH_EMU_API cudaError_t cudaFree(void *devPtr);
ORNITH_EMU_API cudaError_t cudaMemcpy(void *dst, const void *src, size_t count,
                                      enum cudaMemcpyKind kind);
ORNITH_EMU_API cudaError_t cudaMemset(void *devPtr, int value, size_t count);
ORNITH_EMU_API cudaError_t cudaMemcpyToSymbol(const void *symbol,
                                              const void *src, size_t count,
                                              size_t offset,
                                              enum cudaMemcpyKind kind);
ORNITH_EMU_API cudaError_t cudaMemcpyFromSymbol(void *dst, const void *symbol,
                                                size_t count, size_t offset,
                                                enum cudaMemcpyKind kind);
ORNITH_EMU_API cudaError_t cudaStreamCreate(cudaStream_t *pStream);
ORNITH_EMU_API cudaError_t cudaStreamSynchronize(cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaStreamDestroy(cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaDeviceSynchronize(void);
ORNITH_EMU_API cudaError_t cudaGetLastError(void);
ORNITH_EMU_API cudaError_t cudaPeekAtLastError(void);
ORNITH_EMU_API const char *cudaGetErrorString(cudaError_t error);
ORNITH_EMU_API cudaError_t cudaGetDeviceCount(int *count);
}

// The C++ conveniences of the runtime header.
template <class T>
inline cudaError_t cudaMalloc(T **devPtr, size_t size) {
  return cudaMalloc(reinterpret_cast<void **>(devPtr), size);
}
template <class T>
inline cudaError_t cudaMemcpyToSymbol(const T &symbol, const void *src,
                                      size_t count, size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return cudaMemcpyToSymbol(static_cast<const void *>(&symbol), src, count,
                            offset, kind);
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void *dst, const T &symbol,
                                        size_t count, size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  return cudaMemcpyFromSymbol(dst, static_cast<const void *>(&symbol), count,
                              offset, kind);
}

// Built-in variables of the thread that is running a kernel.
ORNITH_EMU_API extern thread_local uint3 threadIdx;
ORNITH_EMU_API extern thread_local uint3 blockIdx;
ORNITH_EMU_API extern thread_local dim3 blockDim;
ORNITH_EMU_API extern thread_local dim3 gridDim;

namespace ornith_emu {

// The fault switch, for tests only (CUDA has no such call): it makes the
// emulated device fail the way a GPU and its driver can. Every call above
// needs the device except cudaGetLastError, cudaPeekAtLastError and
// cudaGetErrorString.
enum class Fault {
  // No device until reset_faults: cudaGetDeviceCount gives 0 devices and
  // cudaErrorNoDevice; every other call that needs the device returns
  // cudaErrorNoDevice.
  kNoDevice,
  // The k-th cudaMalloc from now fails with cudaErrorMemoryAllocation and
  // leaves its pointer untouched.
  kAllocation,
  // The k-th cudaMemcpy (symbol copies included) from now fails with
  // cudaErrorInvalidValue and copies nothing.
  kCopy,
  // The k-th kernel launch from now with a valid configuration is refused with
  // cudaErrorNoKernelImageForDevice; nothing is queued.
  kLaunch,
  // The k-th kernel launch from now with a valid configuration is accepted,
  // but its kernel faults instead of running. Once it has run, every call that
  // needs the device returns cudaErrorLaunchFailure until reset_faults, as a
  // GPU's sticky context error; the calls that wait for the device
  // (cudaMemcpy, cudaMemset, cudaFree, the synchronise calls) wait first and
  // so report it. cudaFree still releases its memory.
  kKernelFault,
};

// inject arms |fault|; |k| counts calls from now, 1 being the next (ignored
// for kNoDevice). Each counted fault fires once. Arming one again replaces its
// count.
ORNITH_EMU_API void inject(Fault fault, unsigned long k = 1);

// reset_faults disarms every fault, gives the device back and clears the
// sticky error.
ORNITH_EMU_API void reset_faults();

// enqueue_grid checks a launch configuration and queues |run_block| on
// |stream|, to be called once per thread block of |grid| with blockIdx,
// blockDim and gridDim already set. An invalid configuration or stream queues
// nothing; the status is returned and recorded for cudaGetLastError.
ORNITH_EMU_API cudaError_t enqueue_grid(dim3 grid, dim3 block,
                                        size_t sharedBytes, cudaStream_t stream,
                                        std::function<void()> run_block);

// launch is the emulator's <<<grid, block, sharedBytes, stream>>>: the
// arguments are copied into the launch as the runtime copies a parameter block
// and the kernel runs once per thread of the grid.
template <class... Params, class... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block,
                   size_t sharedBytes, cudaStream_t stream, Args &&...args) {
  std::tuple<std::decay_t<Params>...> params(std::forward<Args>(args)...);
  return enqueue_grid(grid, block, sharedBytes, stream, [kernel, params] {
    const dim3 b = blockDim;
    for (unsigned int z = 0; z < b.z; ++z)
      for (unsigned int y = 0; y < b.y; ++y)
        for (unsigned int x = 0; x < b.x; ++x) {
          threadIdx = uint3{x, y, z};
          std::apply(kernel, params);
        }
  });
}

}  // namespace ornith_emu

#endif
