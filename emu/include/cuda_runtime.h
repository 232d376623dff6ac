// The emulated device: a subset of the CUDA runtime API, with CUDA's
// names, signatures and error codes, backed by CPU threads. Device sources
// and test programs written against the runtime API compile unchanged as C++
// against this header and run on the host.
//
// What it emulates: kernels launched with ornith's launch helper are queued on
// their stream and return at once; a pool of CPU threads runs the grid, one
// thread block at a time per CPU thread and the threads of a block in turn
// (no barriers or shared memory). Work on one stream runs in queue order; the
// null stream (cudaStreamLegacy) is the legacy default stream, ordered
// against every blocking stream and the per-thread default streams
// (non-blocking streams are not); a destroyed stream's queued work still
// runs, in that order, and every synchronisation that would have waited for
// it waits for it. Every copy and memset runs in its stream's order: as the
// runtime's synchronisation rules have it, cudaMemcpy, cudaMemset, copies
// with a pageable host side and host-to-host copies return once they are
// done; asynchronous copies between device and pinned memory, memsets and
// event records are queued like kernels. The synchronise calls wait for
// queued work, and so does cudaFree of cudaMalloc memory (a null pointer and
// cudaMallocAsync memory are freed without a wait). A thread's per-thread
// default stream is its own until the thread ends. In the child of a fork
// every call fails with cudaErrorInitializationError, and a stream callback
// or host function's calls with cudaErrorNotPermitted. "Device memory" is host memory, as much as a GeForce
// GTX 980 has (4 GiB) or less if the machine has less available; one device,
// 0, of compute capability 5.2 with unified addressing and no access to
// pageable host memory.
//
// Device code compiled for the emulated device with its access checks (the
// library's own: see OrnithDevice.cmake) faults as on a GPU when it touches
// memory outside the live device and pinned host allocations, its own
// stack and its object's static data, or makes a misaligned access: the
// thread block ends before the access and the device keeps the sticky
// cudaErrorIllegalAddress or cudaErrorMisalignedAddress, which every later
// call returns (cudaGetLastError too, which cannot clear it).
#ifndef ORNITH_EMU_CUDA_RUNTIME_H
#define ORNITH_EMU_CUDA_RUNTIME_H

#include <csetjmp>
#include <cstddef>
#include <functional>
#include <new>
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

// The runtime version this header stands for, as cuda_runtime_api.h's.
#define CUDART_VERSION 11080

// The calling convention of callbacks (cudaStreamCallback_t, cudaHostFn_t):
// the platform's default here.
#define CUDART_CB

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
#define cudaHostRegisterDefault 0x00
#define cudaHostRegisterPortable 0x01
#define cudaHostRegisterMapped 0x02
#define cudaHostRegisterIoMemory 0x04
#define cudaHostRegisterReadOnly 0x08

// The special stream handles: the legacy default stream (the null stream)
// and the calling host thread's per-thread default stream, which is ordered
// against the legacy default stream like a blocking stream.
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)

// The device of a pointer that belongs to no device (cudaPointerAttributes).
#define cudaInvalidDeviceId ((int)-2)

// ORNITH_EMU_ERRORS(X) is the one table of the runtime's error codes, every
// code of CUDA 11.8's enum cudaError: X(name, value, text) for each, the text
// being what cudaGetErrorString returns. The enum below and the two error
// texts (cudaGetErrorName, cudaGetErrorString) are made from it.
#define ORNITH_EMU_ERRORS(X) \
  X(cudaSuccess, 0, "no error") \
  X(cudaErrorInvalidValue, 1, "invalid argument") \
  X(cudaErrorMemoryAllocation, 2, "out of memory") \
  X(cudaErrorInitializationError, 3, "initialization error") \
  X(cudaErrorCudartUnloading, 4, "driver shutting down") \
  X(cudaErrorProfilerDisabled, 5, "profiler disabled while using external profiling tool") \
  X(cudaErrorProfilerNotInitialized, 6, "profiler not initialized") \
  X(cudaErrorProfilerAlreadyStarted, 7, "profiler already started") \
  X(cudaErrorProfilerAlreadyStopped, 8, "profiler already stopped") \
  X(cudaErrorInvalidConfiguration, 9, "invalid configuration argument") \
  X(cudaErrorInvalidPitchValue, 12, "invalid pitch argument") \
  X(cudaErrorInvalidSymbol, 13, "invalid device symbol") \
  X(cudaErrorInvalidHostPointer, 16, "invalid host pointer") \
  X(cudaErrorInvalidDevicePointer, 17, "invalid device pointer") \
  X(cudaErrorInvalidTexture, 18, "invalid texture reference") \
  X(cudaErrorInvalidTextureBinding, 19, "texture is not bound to a valid device pointer") \
  X(cudaErrorInvalidChannelDescriptor, 20, "invalid channel descriptor") \
  X(cudaErrorInvalidMemcpyDirection, 21, "invalid copy direction for memcpy") \
  X(cudaErrorAddressOfConstant, 22, "address of constant variable was requested") \
  X(cudaErrorTextureFetchFailed, 23, "texture fetch failed") \
  X(cudaErrorTextureNotBound, 24, "texture is not bound for access") \
  X(cudaErrorSynchronizationError, 25, "synchronization failed") \
  X(cudaErrorInvalidFilterSetting, 26, "invalid filter setting for a texture") \
  X(cudaErrorInvalidNormSetting, 27, "invalid normalized access setting for a texture") \
  X(cudaErrorMixedDeviceExecution, 28, "mixed device and device emulation code") \
  X(cudaErrorNotYetImplemented, 31, "function not yet implemented") \
  X(cudaErrorMemoryValueTooLarge, 32, "an emulated device memory value is too large") \
  X(cudaErrorStubLibrary, 34, "CUDA driver is a stub library") \
  X(cudaErrorInsufficientDriver, 35, "CUDA driver version is insufficient for CUDA runtime version") \
  X(cudaErrorCallRequiresNewerDriver, 36, "API call requires a newer CUDA driver") \
  X(cudaErrorInvalidSurface, 37, "invalid surface reference") \
  X(cudaErrorDuplicateVariableName, 43, "duplicate global variable name") \
  X(cudaErrorDuplicateTextureName, 44, "duplicate texture name") \
  X(cudaErrorDuplicateSurfaceName, 45, "duplicate surface name") \
  X(cudaErrorDevicesUnavailable, 46, "all CUDA-capable devices are busy or unavailable") \
  X(cudaErrorIncompatibleDriverContext, 49, "the current context is not compatible with the CUDA runtime") \
  X(cudaErrorMissingConfiguration, 52, "kernel launch not configured") \
  X(cudaErrorPriorLaunchFailure, 53, "prior launch failure") \
  X(cudaErrorLaunchMaxDepthExceeded, 65, "launch would exceed the maximum nesting depth") \
  X(cudaErrorLaunchFileScopedTex, 66, "launch uses an unsupported file-scoped texture") \
  X(cudaErrorLaunchFileScopedSurf, 67, "launch uses an unsupported file-scoped surface") \
  X(cudaErrorSyncDepthExceeded, 68, "device synchronize would exceed its nesting depth") \
  X(cudaErrorLaunchPendingCountExceeded, 69, "launch exceeded the pending launch count") \
  X(cudaErrorInvalidDeviceFunction, 98, "invalid device function") \
  X(cudaErrorNoDevice, 100, "no CUDA-capable device is detected") \
  X(cudaErrorInvalidDevice, 101, "invalid device ordinal") \
  X(cudaErrorDeviceNotLicensed, 102, "device doesn't have a valid license") \
  X(cudaErrorSoftwareValidityNotEstablished, 103, "the validity of the runtime or the driver could not be established") \
  X(cudaErrorStartupFailure, 127, "device startup failure") \
  X(cudaErrorInvalidKernelImage, 200, "device kernel image is invalid") \
  X(cudaErrorDeviceUninitialized, 201, "invalid device context") \
  X(cudaErrorMapBufferObjectFailed, 205, "mapping of buffer object failed") \
  X(cudaErrorUnmapBufferObjectFailed, 206, "unmapping of buffer object failed") \
  X(cudaErrorArrayIsMapped, 207, "array is mapped") \
  X(cudaErrorAlreadyMapped, 208, "resource already mapped") \
  X(cudaErrorNoKernelImageForDevice, 209, "no kernel image is available for execution on the device") \
  X(cudaErrorAlreadyAcquired, 210, "resource already acquired") \
  X(cudaErrorNotMapped, 211, "resource not mapped") \
  X(cudaErrorNotMappedAsArray, 212, "resource not mapped as array") \
  X(cudaErrorNotMappedAsPointer, 213, "resource not mapped as pointer") \
  X(cudaErrorECCUncorrectable, 214, "uncorrectable ECC error encountered") \
  X(cudaErrorUnsupportedLimit, 215, "limit is not supported on this architecture") \
  X(cudaErrorDeviceAlreadyInUse, 216, "exclusive-thread device already in use by a different thread") \
  X(cudaErrorPeerAccessUnsupported, 217, "peer access is not supported between these two devices") \
  X(cudaErrorInvalidPtx, 218, "a PTX JIT compilation failed") \
  X(cudaErrorInvalidGraphicsContext, 219, "invalid OpenGL or DirectX context") \
  X(cudaErrorNvlinkUncorrectable, 220, "uncorrectable NVLink error detected during the execution") \
  X(cudaErrorJitCompilerNotFound, 221, "PTX JIT compiler library not found") \
  X(cudaErrorUnsupportedPtxVersion, 222, "the provided PTX was compiled with an unsupported toolchain") \
  X(cudaErrorJitCompilationDisabled, 223, "PTX JIT compilation was disabled") \
  X(cudaErrorUnsupportedExecAffinity, 224, "the provided execution affinity is not supported") \
  X(cudaErrorInvalidSource, 300, "device kernel image is invalid source") \
  X(cudaErrorFileNotFound, 301, "file not found") \
  X(cudaErrorSharedObjectSymbolNotFound, 302, "shared object symbol not found") \
  X(cudaErrorSharedObjectInitFailed, 303, "shared object initialization failed") \
  X(cudaErrorOperatingSystem, 304, "OS call failed or operation not supported on this OS") \
  X(cudaErrorInvalidResourceHandle, 400, "invalid resource handle") \
  X(cudaErrorIllegalState, 401, "the operation cannot be performed in the present state") \
  X(cudaErrorSymbolNotFound, 500, "named symbol not found") \
  X(cudaErrorNotReady, 600, "device not ready") \
  X(cudaErrorIllegalAddress, 700, "an illegal memory access was encountered") \
  X(cudaErrorLaunchOutOfResources, 701, "too many resources requested for launch") \
  X(cudaErrorLaunchTimeout, 702, "the launch timed out and was terminated") \
  X(cudaErrorLaunchIncompatibleTexturing, 703, "launch uses incompatible texturing mode") \
  X(cudaErrorPeerAccessAlreadyEnabled, 704, "peer access is already enabled") \
  X(cudaErrorPeerAccessNotEnabled, 705, "peer access has not been enabled") \
  X(cudaErrorSetOnActiveProcess, 708, "cannot set while device is active in this process") \
  X(cudaErrorContextIsDestroyed, 709, "context is destroyed") \
  X(cudaErrorAssert, 710, "device-side assert triggered") \
  X(cudaErrorTooManyPeers, 711, "peer mapping resources exhausted") \
  X(cudaErrorHostMemoryAlreadyRegistered, 712, "part or all of the requested memory range is already mapped") \
  X(cudaErrorHostMemoryNotRegistered, 713, "pointer does not correspond to a registered memory region") \
  X(cudaErrorHardwareStackError, 714, "hardware stack error") \
  X(cudaErrorIllegalInstruction, 715, "an illegal instruction was encountered") \
  X(cudaErrorMisalignedAddress, 716, "misaligned address") \
  X(cudaErrorInvalidAddressSpace, 717, "operation not supported on global/shared address space") \
  X(cudaErrorInvalidPc, 718, "invalid program counter") \
  X(cudaErrorLaunchFailure, 719, "unspecified launch failure") \
  X(cudaErrorCooperativeLaunchTooLarge, 720, "too many blocks in cooperative launch") \
  X(cudaErrorNotPermitted, 800, "operation not permitted") \
  X(cudaErrorNotSupported, 801, "operation not supported") \
  X(cudaErrorSystemNotReady, 802, "system not yet initialized") \
  X(cudaErrorSystemDriverMismatch, 803, "system has unsupported display driver / cuda driver combination") \
  X(cudaErrorCompatNotSupportedOnDevice, 804, "forward compatibility was attempted on non supported HW") \
  X(cudaErrorMpsConnectionFailed, 805, "MPS client failed to connect to the MPS control daemon or the MPS server") \
  X(cudaErrorMpsRpcFailure, 806, "the remote procedural call between the MPS server and the MPS client failed") \
  X(cudaErrorMpsServerNotReady, 807, "MPS server is not ready to accept new MPS client requests") \
  X(cudaErrorMpsMaxClientsReached, 808, "the hardware resources required to create MPS client have been exhausted") \
  X(cudaErrorMpsMaxConnectionsReached, 809, "the hardware resources required to support device connections have been exhausted") \
  X(cudaErrorMpsClientTerminated, 810, "the MPS client has been terminated by the server") \
  X(cudaErrorStreamCaptureUnsupported, 900, "operation not permitted when stream is capturing") \
  X(cudaErrorStreamCaptureInvalidated, 901, "operation failed due to a previous error during capture") \
  X(cudaErrorStreamCaptureMerge, 902, "operation would result in a merge of separate capture sequences") \
  X(cudaErrorStreamCaptureUnmatched, 903, "capture was not ended in the same stream as it began") \
  X(cudaErrorStreamCaptureUnjoined, 904, "capturing stream has unjoined work") \
  X(cudaErrorStreamCaptureIsolation, 905, "dependency created on uncaptured work in another stream") \
  X(cudaErrorStreamCaptureImplicit, 906, "operation would make the legacy stream depend on a capturing blocking stream") \
  X(cudaErrorCapturedEvent, 907, "operation not permitted on an event last recorded in a capturing stream") \
  X(cudaErrorStreamCaptureWrongThread, 908, "attempt to terminate a thread-local capture sequence from another thread") \
  X(cudaErrorTimeout, 909, "wait operation timed out") \
  X(cudaErrorGraphExecUpdateFailure, 910, "the graph update was not performed because it included changes which violated constraints specific to instantiated graph update") \
  X(cudaErrorExternalDevice, 911, "an async error has occurred in an external entity outside of CUDA") \
  X(cudaErrorInvalidClusterSize, 912, "a kernel launch error has occurred due to cluster misconfiguration") \
  X(cudaErrorUnknown, 999, "unknown error") \
  X(cudaErrorApiFailureBase, 10000, "an unhandled CUDA driver error")

enum cudaError {
#define ORNITH_EMU_ERROR_VALUE(name, value, text) name = value,
  ORNITH_EMU_ERRORS(ORNITH_EMU_ERROR_VALUE)
#undef ORNITH_EMU_ERROR_VALUE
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
  int clockRate;              // kHz
  int memoryClockRate;        // kHz
  int memoryBusWidth;         // bits
  int l2CacheSize;            // bytes
  int maxThreadsPerMultiProcessor;
  size_t sharedMemPerMultiprocessor;
  int regsPerMultiprocessor;
  int maxBlocksPerMultiProcessor;
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
  int deviceOverlap;
  int computeMode;            // a cudaComputeMode
  int ECCEnabled;
  int kernelExecTimeoutEnabled;
  int concurrentManagedAccess;
  int canUseHostPointerForRegisteredMem;
  int memoryPoolsSupported;
  struct {
    char bytes[16];
  } uuid;
};

enum cudaComputeMode {
  cudaComputeModeDefault = 0,
  cudaComputeModeExclusive = 1,
  cudaComputeModeProhibited = 2,
  cudaComputeModeExclusiveProcess = 3,
};

// The attributes of cudaDeviceGetAttribute that the emulated device answers,
// with CUDA's numbers; any other value is cudaErrorInvalidValue.
enum cudaDeviceAttr {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMaxBlockDimX = 2,
  cudaDevAttrMaxBlockDimY = 3,
  cudaDevAttrMaxBlockDimZ = 4,
  cudaDevAttrMaxGridDimX = 5,
  cudaDevAttrMaxGridDimY = 6,
  cudaDevAttrMaxGridDimZ = 7,
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrTotalConstantMemory = 9,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMaxRegistersPerBlock = 12,
  cudaDevAttrClockRate = 13,
  cudaDevAttrGpuOverlap = 15,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrKernelExecTimeout = 17,
  cudaDevAttrIntegrated = 18,
  cudaDevAttrCanMapHostMemory = 19,
  cudaDevAttrComputeMode = 20,
  cudaDevAttrConcurrentKernels = 31,
  cudaDevAttrEccEnabled = 32,
  cudaDevAttrPciBusId = 33,
  cudaDevAttrPciDeviceId = 34,
  cudaDevAttrMemoryClockRate = 36,
  cudaDevAttrGlobalMemoryBusWidth = 37,
  cudaDevAttrL2CacheSize = 38,
  cudaDevAttrMaxThreadsPerMultiProcessor = 39,
  cudaDevAttrAsyncEngineCount = 40,
  cudaDevAttrUnifiedAddressing = 41,
  cudaDevAttrPciDomainId = 50,
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
  cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
  cudaDevAttrMaxRegistersPerMultiprocessor = 82,
  cudaDevAttrManagedMemory = 83,
  cudaDevAttrPageableMemoryAccess = 88,
  cudaDevAttrConcurrentManagedAccess = 89,
  cudaDevAttrCanUseHostPointerForRegisteredMem = 91,
  cudaDevAttrHostRegisterSupported = 99,
  cudaDevAttrMaxBlocksPerMultiprocessor = 106,
  cudaDevAttrHostRegisterReadOnlySupported = 113,
  cudaDevAttrMemoryPoolsSupported = 115,
};

enum cudaMemoryType {
  cudaMemoryTypeUnregistered = 0,
  cudaMemoryTypeHost = 1,
  cudaMemoryTypeDevice = 2,
  cudaMemoryTypeManaged = 3,
};

struct cudaPointerAttributes {
  enum cudaMemoryType type;
  int device;
  void *devicePointer;
  void *hostPointer;
  long reserved[8];
};

typedef void (*cudaHostFn_t)(void *userData);
typedef void (*cudaStreamCallback_t)(cudaStream_t stream, cudaError_t status,
                                     void *userData);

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
ORNITH_EMU_API cudaError_t cudaDeviceGetAttribute(int *value,
                                                  enum cudaDeviceAttr attr,
                                                  int device);
ORNITH_EMU_API cudaError_t cudaDeviceReset(void);
ORNITH_EMU_API const char *cudaGetErrorName(cudaError_t error);
ORNITH_EMU_API cudaError_t cudaLaunchHostFunc(cudaStream_t stream,
                                              cudaHostFn_t fn, void *userData);
ORNITH_EMU_API cudaError_t cudaStreamAddCallback(cudaStream_t stream,
                                                 cudaStreamCallback_t callback,
                                                 void *userData,
                                                 unsigned int flags);
ORNITH_EMU_API cudaError_t cudaHostRegister(void *ptr, size_t size,
                                            unsigned int flags);
ORNITH_EMU_API cudaError_t cudaHostUnregister(void *ptr);
ORNITH_EMU_API cudaError_t cudaHostGetDevicePointer(void **pDevice,
                                                    void *pHost,
                                                    unsigned int flags);
ORNITH_EMU_API cudaError_t cudaMallocAsync(void **devPtr, size_t size,
                                           cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaFreeAsync(void *devPtr, cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaPointerGetAttributes(
    struct cudaPointerAttributes *attributes, const void *ptr);
ORNITH_EMU_API cudaError_t cudaRuntimeGetVersion(int *runtimeVersion);
ORNITH_EMU_API cudaError_t cudaDriverGetVersion(int *driverVersion);

// The per-thread default stream's entry points of the calls above that take
// or imply a stream: the same calls, with stream 0 (and, for the calls
// without a stream, their implied null stream) standing for the calling
// thread's cudaStreamPerThread. A program defining
// CUDA_API_PER_THREAD_DEFAULT_STREAM before including this header calls
// them under the calls' own names (below), as CUDA 11.8's header maps them.
ORNITH_EMU_API cudaError_t cudaMemcpy_ptds(void *dst, const void *src, size_t count,
                                           enum cudaMemcpyKind kind);
ORNITH_EMU_API cudaError_t cudaMemset_ptds(void *devPtr, int value, size_t count);
ORNITH_EMU_API cudaError_t cudaMemcpyToSymbol_ptds(const void *symbol, const void *src,
                                                   size_t count, size_t offset,
                                                   enum cudaMemcpyKind kind);
ORNITH_EMU_API cudaError_t cudaMemcpyFromSymbol_ptds(void *dst, const void *symbol,
                                                     size_t count, size_t offset,
                                                     enum cudaMemcpyKind kind);
ORNITH_EMU_API cudaError_t cudaMemcpyAsync_ptsz(void *dst, const void *src, size_t count,
                                                enum cudaMemcpyKind kind,
                                                cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaMemsetAsync_ptsz(void *devPtr, int value, size_t count,
                                                cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaStreamQuery_ptsz(cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaStreamSynchronize_ptsz(cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaStreamWaitEvent_ptsz(cudaStream_t stream, cudaEvent_t event,
                                                    unsigned int flags);
ORNITH_EMU_API cudaError_t cudaStreamAddCallback_ptsz(cudaStream_t stream,
                                                      cudaStreamCallback_t callback,
                                                      void *userData, unsigned int flags);
ORNITH_EMU_API cudaError_t cudaEventRecord_ptsz(cudaEvent_t event, cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaLaunchHostFunc_ptsz(cudaStream_t stream, cudaHostFn_t fn,
                                                   void *userData);
ORNITH_EMU_API cudaError_t cudaMallocAsync_ptsz(void **devPtr, size_t size,
                                                cudaStream_t stream);
ORNITH_EMU_API cudaError_t cudaFreeAsync_ptsz(void *devPtr, cudaStream_t stream);
}

#if defined(CUDA_API_PER_THREAD_DEFAULT_STREAM)
#define cudaMemcpy cudaMemcpy_ptds
#define cudaMemset cudaMemset_ptds
#define cudaMemcpyToSymbol cudaMemcpyToSymbol_ptds
#define cudaMemcpyFromSymbol cudaMemcpyFromSymbol_ptds
#define cudaMemcpyAsync cudaMemcpyAsync_ptsz
#define cudaMemsetAsync cudaMemsetAsync_ptsz
#define cudaStreamQuery cudaStreamQuery_ptsz
#define cudaStreamSynchronize cudaStreamSynchronize_ptsz
#define cudaStreamWaitEvent cudaStreamWaitEvent_ptsz
#define cudaStreamAddCallback cudaStreamAddCallback_ptsz
#define cudaEventRecord cudaEventRecord_ptsz
#define cudaLaunchHostFunc cudaLaunchHostFunc_ptsz
#define cudaMallocAsync cudaMallocAsync_ptsz
#define cudaFreeAsync cudaFreeAsync_ptsz
#endif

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
template <class T>
inline cudaError_t cudaMallocAsync(T **devPtr, size_t size, cudaStream_t stream) {
  return cudaMallocAsync(reinterpret_cast<void **>(devPtr), size, stream);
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
// needs the device except cudaGetDeviceCount, the two error texts and the
// two versions; cudaGetLastError and cudaPeekAtLastError return a kernel
// fault's sticky error.
enum class Fault {
  // No device until reset_faults: cudaGetDeviceCount gives 0 devices and
  // cudaErrorNoDevice; every other call that needs the device returns
  // cudaErrorNoDevice.
  kNoDevice,
  // The k-th allocation (cudaMalloc, cudaMallocAsync, cudaMallocHost,
  // cudaHostAlloc) from now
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
  // needs the device, cudaGetLastError and cudaPeekAtLastError return
  // cudaErrorLaunchFailure until reset_faults, as a GPU's sticky context
  // error; the calls that wait for the device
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

// launch_refused records |error| as the calling thread's last error (for
// cudaGetLastError) and returns it: a launch that could not be queued.
ORNITH_EMU_API cudaError_t launch_refused(cudaError_t error);

// The default stream of a kernel launch (stream 0): the legacy default
// stream, or the calling thread's per-thread default stream when the
// program defines CUDA_API_PER_THREAD_DEFAULT_STREAM. An inline namespace
// of its own for each, so that programs built both ways can share a
// process.
#if defined(CUDA_API_PER_THREAD_DEFAULT_STREAM)
inline namespace per_thread_default_stream {
inline cudaStream_t launch_stream(cudaStream_t s) { return s ? s : cudaStreamPerThread; }
#else
inline namespace legacy_default_stream {
inline cudaStream_t launch_stream(cudaStream_t s) { return s; }
#endif

// launch is the emulator's <<<grid, block, sharedBytes, stream>>>: the
// arguments are copied into the launch as the runtime copies a parameter block
// and the kernel runs once per thread of the grid. Each thread block takes
// its own copy of them (on the stack of the CPU thread that runs it) before
// its accesses are checked; after a fault the remaining blocks do not run.
// Without the memory for its copy of the arguments, the launch returns
// cudaErrorMemoryAllocation and queues nothing.
template <class... Params, class... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block,
                   size_t sharedBytes, cudaStream_t stream, Args &&...args) try {
  std::tuple<std::decay_t<Params>...> params(std::forward<Args>(args)...);
  return enqueue_grid(grid, block, sharedBytes, launch_stream(stream), [kernel, params] {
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
} catch (const std::bad_alloc &) {
  return launch_refused(cudaErrorMemoryAllocation);
}

}  // inline namespace

}  // namespace ornith_emu

#endif
