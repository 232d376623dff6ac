// The emulated device: a small subset of the CUDA runtime API, with CUDA's
// names, signatures and error codes, backed by CPU threads. Device sources
// and test programs written against the runtime API compile unchanged as C++
// against this header and run on the host.
//
// What it emulates: kernels launched with ornith's launch helper are queued on
// their stream and return at once; a pool of CPU threads runs the grid, one
// thread block at a time per CPU thread and the threads of a block in turn
// (no barriers or shared memory). Work on one stream runs in queue order; the
// null stream is the legacy default stream, ordered against every blocking
// stream (non-blocking streams are not). cudaMemcpy, cudaMemset, cudaFree and
// the synchronise calls wait for queued work as they do on a GPU; the
// asynchronous copies, memsets and event records are queued like kernels.
// "Device memory" is host memory; one device, 0, of compute capability 5.2
// with unified addressing and no access to pageable host memory.
//
// Device code compiled for the emulated device with its access checks (the
// library's own: see OrnithDevice.cmake) faults as on a GPU when it touches
// memory outside the live device and pinned host allocations, its own
// stack and its object's static data, or makes a misaligned access: the
// thread block ends before the access and the device keeps the sticky
// cudaErrorIllegalAddress or cudaErrorMisalignedAddress.
#ifndef ORNITH_EMU_CUDA_RUNTIME_H
#define ORNITH_EMU_CUDA_RUNTIME_H

#include <csetjmp>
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
struct CUevent_st;
typedef struct CUevent_st *cudaEvent_t;

// Flags of cudaStreamCreateWithFlags, cudaEventCreateWithFlags,
// cudaStreamWaitEvent and cudaHostAlloc.
#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02
#define cudaEventWaitDefault 0x00
#define cudaEventWaitExternal 0x01
#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaHostAllocWriteCombined 0x04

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
  cudaErrorInvalidDevice = 101,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorMisalignedAddress = 716,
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

// The properties of the one device (a subset of CUDA's fields, by their
// names).
struct cudaDeviceProp {
  char name[256];
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  size_t totalConstMem;
  int major;
  int minor;
  int multiProcessorCount;
  int concurrentKernels;
  int asyncEngineCount;
  int unifiedAddressing;
  int canMapHostMemory;
  int pageableMemoryAccess;
  int managedMemory;
  int integrated;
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

ORNITH_EMU_API cudaError_t cudaMemcpyAsync(void *dst, const void *src,
                                           size_t count,
                                           enum cudaMemcpyKind kind,
                                           cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaMemsetAsync(void *devPtr, int value,
                                           size_t count, cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaMallocHost(void **ptr, size_t size);
ORNITH_EMU_API cudaError_t cudaHostAlloc(void **pHost, size_t size,
                                         unsigned int flags);
ORNITH_EMU_API cudaError_t cudaFreeHost(void *ptr);
ORNITH_EMU_API cudaError_t cudaMemGetInfo(size_t *free, size_t *total);

ORNITH_EMU_API cudaError_t cudaStreamCreateWithFlags(cudaStream_t *pStream,
                                                     unsigned int flags);
ORNITH_EMU_API cudaError_t cudaStreamQuery(cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaStreamWaitEvent(cudaStream_t stream,
                                               cudaEvent_t event,
                                               unsigned int flags);

ORNITH_EMU_API cudaError_t cudaEventCreate(cudaEvent_t *event);
ORNITH_EMU_API cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event,
                                                    unsigned int flags);
ORNITH_EMU_API cudaError_t cudaEventRecord(cudaEvent_t event,
                                           cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaEventQuery(cudaEvent_t event);
ORNITH_EMU_API cudaError_t cudaEventSynchronize(cudaEvent_t event);
ORNITH_EMU_API cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start,
                                                cudaEvent_t end);
ORNITH_EMU_API cudaError_t cudaEventDestroy(cudaEvent_t event);

ORNITH_EMU_API cudaError_t cudaSetDevice(int device);
ORNITH_EMU_API cudaError_t cudaGetDevice(int *device);
ORNITH_EMU_API cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp *prop,
                                                   int device);
}

// The C++ conveniences of the runtime header.
template <class T>
inline cudaError_t cudaMalloc(T **devPtr, size_t size) {
  return cudaMalloc(reinterpret_cast<void **>(devPtr), size);
}
template <class T>
inline cudaError_t cudaMallocHost(T **ptr, size_t size) {
  return cudaMallocHost(reinterpret_cast<void **>(ptr), size);
}
template <class T>
inline cudaError_t cudaHostAlloc(T **ptr, size_t size, unsigned int flags) {
  return cudaHostAlloc(reinterpret_cast<void **>(ptr), size, flags);
}
inline cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count,
                                   enum cudaMemcpyKind kind) {
  return cudaMemcpyAsync(dst, src, count, kind, nullptr);
}
inline cudaError_t cudaMemsetAsync(void *devPtr, int value, size_t count) {
  return cudaMemsetAsync(devPtr, value, count, nullptr);
}
inline cudaError_t cudaEventRecord(cudaEvent_t event) {
  return cudaEventRecord(event, nullptr);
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
  // The k-th allocation (cudaMalloc, cudaMallocHost, cudaHostAlloc) from now
  // fails with cudaErrorMemoryAllocation and leaves its pointer untouched.
  kAllocation,
  // The k-th cudaMemcpy (symbol copies included) or cudaMemcpyAsync from now
  // fails with cudaErrorInvalidValue and copies nothing.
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

// A process can also be started with one counted fault armed, without code
// of its own: the environment variable ORNITH_EMU_FAULT=KIND:K, KIND one of
// alloc, copy, launch, kernel (kAllocation, kCopy, kLaunch, kKernelFault)
// and K a decimal number from 1, is read once at load. A malformed value is
// reported on stderr, naming the variable, and every call that needs the
// device (cudaGetDeviceCount too) then fails with
// cudaErrorInitializationError, which reset_faults does not clear.
//
// inject arms |fault|; |k| counts calls from now, 1 being the next (ignored
// for kNoDevice). Each counted fault fires once. Arming one again replaces its
// count.
ORNITH_EMU_API void inject(Fault fault, unsigned long k = 1);

// reset_faults disarms every fault, gives the device back and clears the
// sticky error.
ORNITH_EMU_API void reset_faults();

// CheckedBlock: while one lives on a thread, that thread runs a kernel's
// thread block and the memory accesses of checked device code are checked
// (cuda_runtime.h's first comment). A faulting access returns through
// setjmp(exit) with 1, having made the device fail. Used by launch.
class ORNITH_EMU_API CheckedBlock {
 public:
  CheckedBlock();
  ~CheckedBlock();
  CheckedBlock(const CheckedBlock &) = delete;
  CheckedBlock &operator=(const CheckedBlock &) = delete;
  // device_failed: a kernel has faulted, so no more blocks run.
  bool device_failed() const;
  std::jmp_buf exit;
};

// enqueue_grid checks a launch configuration and queues |run_block| on
// |stream|, to be called once per thread block of |grid| with blockIdx,
// blockDim and gridDim already set. An invalid configuration or stream queues
// nothing; the status is returned and recorded for cudaGetLastError.
ORNITH_EMU_API cudaError_t enqueue_grid(dim3 grid, dim3 block,
                                        size_t sharedBytes, cudaStream_t stream,
                                        std::function<void()> run_block);

// launch is the emulator's <<<grid, block, sharedBytes, stream>>>: the
// arguments are copied into the launch as the runtime copies a parameter block
// and the kernel runs once per thread of the grid. Each thread block takes
// its own copy of them (on the stack of the CPU thread that runs it) before
// its accesses are checked; after a fault the remaining blocks do not run.
template <class... Params, class... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block,
                   size_t sharedBytes, cudaStream_t stream, Args &&...args) {
  std::tuple<std::decay_t<Params>...> params(std::forward<Args>(args)...);
  return enqueue_grid(grid, block, sharedBytes, stream, [kernel, params] {
    void (*const run)(Params...) = kernel;
    const std::tuple<std::decay_t<Params>...> copy = params;
    const dim3 b = blockDim;
    CheckedBlock checks;
    if (checks.device_failed()) return;
    if (setjmp(checks.exit) != 0) return;
    for (unsigned int z = 0; z < b.z; ++z)
      for (unsigned int y = 0; y < b.y; ++y)
        for (unsigned int x = 0; x < b.x; ++x) {
          threadIdx = uint3{x, y, z};
          std::apply(run, copy);
        }
  });
}

}  // namespace ornith_emu

#endif
