// The emulated device's runtime API, in the order of the CUDA runtime
// reference's sections: device management, error handling, streams,
// events, execution control, memory, the stream-ordered allocator, unified
// addressing and versions. Each call checks its arguments, passes its gate
// (internal.h) and does its work with the parts in this folder. See
// cuda_runtime.h in include/ for what is emulated.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "internal.h"

// Implements the runtime calls as a thin layer over the allocator, streams, events and worker
// pool. A typical call asks needs_device first, checks its arguments and any fault set for it, and
// only then touches memory or queues work. Queued work is a closure handed to enqueue; a kernel
// launch becomes one that run_grid spreads over the pool. Synchronous copies and fills wait for
// the device and then run on the caller's thread. Failures go through report, which keeps them for
// cudaGetLastError. The index variables are thread-local because pool threads run different blocks
// at the same time.
ORNITH_EMU_API thread_local uint3 threadIdx;
ORNITH_EMU_API thread_local uint3 blockIdx;
ORNITH_EMU_API thread_local dim3 blockDim;
ORNITH_EMU_API thread_local dim3 gridDim;

using ornith_emu::Fault;
using namespace ornith_emu::detail;

namespace {

constexpr const DeviceFigures &kDevice = kDeviceProperties;

// Kept per thread, so a failure in one host thread does not show up in another's cudaGetLastError.
thread_local cudaError_t tl_last_error = cudaSuccess;

// report records a failed status as the calling thread's last error and
// returns it; cudaSuccess leaves the record alone.
cudaError_t report(cudaError_t e) {
  if (e != cudaSuccess) tl_last_error = e;
  return e;
}

// Queued work that touches memory runs only while the device works.
void if_device_works(const std::function<void()> &work) {
  if (needs_device() == cudaSuccess) work();
}

// in_order queues |work| on |stream| or, if |wait|, runs it there and
// returns only once it has run: what a call that is synchronous with
// respect to the host does, in the stream's order (the null stream's rule
// included). After the wait it returns what needs_device does, so a fault
// met on the way is reported.
cudaError_t in_order(cudaStream_t stream, std::function<void()> work,
                     bool wait) {
  if (!wait) return enqueue(stream, std::move(work));
  if (cudaError_t e = run_in_order(stream, work)) return e;
  return needs_device();
}

constexpr unsigned kKnownHostAllocFlags = cudaHostAllocPortable |
                                          cudaHostAllocMapped |
                                          cudaHostAllocWriteCombined;
constexpr unsigned kKnownHostRegisterFlags =
    cudaHostRegisterPortable | cudaHostRegisterMapped |
    cudaHostRegisterIoMemory | cudaHostRegisterReadOnly;
// Registration flags of memory the emulated device does not have (I/O
// memory) or cannot honour (read-only registration needs the host's page
// tables).
constexpr unsigned kUnsupportedHostRegisterFlags =
    cudaHostRegisterIoMemory | cudaHostRegisterReadOnly;
constexpr unsigned kKnownEventFlags = cudaEventBlockingSync |
                                      cudaEventDisableTiming;

}  // namespace

// ---- device management ----------------------------------------------------

namespace {

void fill_properties(cudaDeviceProp *prop, int device) {
  const int physical = physical_device(device);
  *prop = cudaDeviceProp{};
  std::snprintf(prop->name, sizeof prop->name,
                "ornith emulated device (%u CPU threads)", pool_width());
  size_t free = 0;
  memory_info(&free, &prop->totalGlobalMem);
  prop->sharedMemPerBlock = kDevice.shared_per_block;
  prop->regsPerBlock = kDevice.registers_per_block;
  prop->warpSize = kDevice.warp_size;
  prop->maxThreadsPerBlock = kDevice.threads_per_block;
  prop->maxThreadsDim[0] = prop->maxThreadsDim[1] = kDevice.threads_per_block;
  prop->maxThreadsDim[2] = kDevice.block_dim_z;
  prop->maxGridSize[0] = kDevice.grid_dim_x;
  prop->maxGridSize[1] = prop->maxGridSize[2] = kDevice.grid_dim_yz;
  prop->totalConstMem = kDevice.constant_memory;
  prop->major = kDevice.major;
  prop->minor = kDevice.minor;
  prop->multiProcessorCount = kDevice.multiprocessors;
  prop->concurrentKernels = 1;
  prop->asyncEngineCount = kDevice.copy_engines;
  prop->unifiedAddressing = 1;
  prop->canMapHostMemory = 1;
  prop->pageableMemoryAccess = 0;
  prop->managedMemory = 0;
  prop->integrated = 0;
  prop->clockRate = kDevice.clock_khz;
  prop->memoryClockRate = kDevice.memory_clock_khz;
  prop->memoryBusWidth = kDevice.memory_bus_bits;
  prop->l2CacheSize = kDevice.l2_bytes;
  prop->maxThreadsPerMultiProcessor = kDevice.threads_per_multiprocessor;
  prop->sharedMemPerMultiprocessor = kDevice.shared_per_multiprocessor;
  prop->regsPerMultiprocessor = kDevice.registers_per_multiprocessor;
  prop->maxBlocksPerMultiProcessor = kDevice.blocks_per_multiprocessor;
  prop->pciBusID = kDevice.pci_bus + physical;
  prop->pciDeviceID = kDevice.pci_device;
  prop->pciDomainID = kDevice.pci_domain;
  prop->deviceOverlap = 1;
  prop->computeMode = cudaComputeModeDefault;
  prop->ECCEnabled = 0;
  prop->kernelExecTimeoutEnabled = 0;
  prop->concurrentManagedAccess = 0;
  // Registered memory is used by kernels at its own address (unified
  // addressing).
  prop->canUseHostPointerForRegisteredMem = 1;
  prop->memoryPoolsSupported = 1;
  device_uuid(physical, reinterpret_cast<unsigned char *>(prop->uuid.bytes));
}

// The attributes by their properties: one home for each figure.
struct Attribute {
  cudaDeviceAttr attr;
  int (*value)(const cudaDeviceProp &);
};
#define ORNITH_ATTR(a, expr) \
  { a, [](const cudaDeviceProp &p) { return static_cast<int>(expr); } }
const Attribute kAttributes[] = {
    ORNITH_ATTR(cudaDevAttrMaxThreadsPerBlock, p.maxThreadsPerBlock),
    ORNITH_ATTR(cudaDevAttrMaxBlockDimX, p.maxThreadsDim[0]),
    ORNITH_ATTR(cudaDevAttrMaxBlockDimY, p.maxThreadsDim[1]),
    ORNITH_ATTR(cudaDevAttrMaxBlockDimZ, p.maxThreadsDim[2]),
    ORNITH_ATTR(cudaDevAttrMaxGridDimX, p.maxGridSize[0]),
    ORNITH_ATTR(cudaDevAttrMaxGridDimY, p.maxGridSize[1]),
    ORNITH_ATTR(cudaDevAttrMaxGridDimZ, p.maxGridSize[2]),
    ORNITH_ATTR(cudaDevAttrMaxSharedMemoryPerBlock, p.sharedMemPerBlock),
    ORNITH_ATTR(cudaDevAttrTotalConstantMemory, p.totalConstMem),
    ORNITH_ATTR(cudaDevAttrWarpSize, p.warpSize),
    ORNITH_ATTR(cudaDevAttrMaxRegistersPerBlock, p.regsPerBlock),
    ORNITH_ATTR(cudaDevAttrClockRate, p.clockRate),
    ORNITH_ATTR(cudaDevAttrGpuOverlap, p.deviceOverlap),
    ORNITH_ATTR(cudaDevAttrMultiProcessorCount, p.multiProcessorCount),
    ORNITH_ATTR(cudaDevAttrKernelExecTimeout, p.kernelExecTimeoutEnabled),
    ORNITH_ATTR(cudaDevAttrIntegrated, p.integrated),
    ORNITH_ATTR(cudaDevAttrCanMapHostMemory, p.canMapHostMemory),
    ORNITH_ATTR(cudaDevAttrComputeMode, p.computeMode),
    ORNITH_ATTR(cudaDevAttrConcurrentKernels, p.concurrentKernels),
    ORNITH_ATTR(cudaDevAttrEccEnabled, p.ECCEnabled),
    ORNITH_ATTR(cudaDevAttrPciBusId, p.pciBusID),
    ORNITH_ATTR(cudaDevAttrPciDeviceId, p.pciDeviceID),
    ORNITH_ATTR(cudaDevAttrMemoryClockRate, p.memoryClockRate),
    ORNITH_ATTR(cudaDevAttrGlobalMemoryBusWidth, p.memoryBusWidth),
    ORNITH_ATTR(cudaDevAttrL2CacheSize, p.l2CacheSize),
    ORNITH_ATTR(cudaDevAttrMaxThreadsPerMultiProcessor, p.maxThreadsPerMultiProcessor),
    ORNITH_ATTR(cudaDevAttrAsyncEngineCount, p.asyncEngineCount),
    ORNITH_ATTR(cudaDevAttrUnifiedAddressing, p.unifiedAddressing),
    ORNITH_ATTR(cudaDevAttrPciDomainId, p.pciDomainID),
    ORNITH_ATTR(cudaDevAttrComputeCapabilityMajor, p.major),
    ORNITH_ATTR(cudaDevAttrComputeCapabilityMinor, p.minor),
    ORNITH_ATTR(cudaDevAttrMaxSharedMemoryPerMultiprocessor, p.sharedMemPerMultiprocessor),
    ORNITH_ATTR(cudaDevAttrMaxRegistersPerMultiprocessor, p.regsPerMultiprocessor),
    ORNITH_ATTR(cudaDevAttrManagedMemory, p.managedMemory),
    ORNITH_ATTR(cudaDevAttrPageableMemoryAccess, p.pageableMemoryAccess),
    ORNITH_ATTR(cudaDevAttrConcurrentManagedAccess, p.concurrentManagedAccess),
    ORNITH_ATTR(cudaDevAttrMaxBlocksPerMultiprocessor, p.maxBlocksPerMultiProcessor),
    ORNITH_ATTR(cudaDevAttrMemoryPoolsSupported, p.memoryPoolsSupported),
    ORNITH_ATTR(cudaDevAttrCanUseHostPointerForRegisteredMem,
                p.canUseHostPointerForRegisteredMem),
    // cudaHostRegister is offered; its read-only flag is not.
    ORNITH_ATTR(cudaDevAttrHostRegisterSupported, (void(p), 1)),
    ORNITH_ATTR(cudaDevAttrHostRegisterReadOnlySupported,
                (void(p), (kUnsupportedHostRegisterFlags & cudaHostRegisterReadOnly) == 0)),
};
#undef ORNITH_ATTR

}  // namespace

extern "C" {

cudaError_t cudaDeviceGetAttribute(int *value, cudaDeviceAttr attr,
                                   int device) {
  if (cudaError_t e = needs_device()) return report(e);
  if (value == nullptr) return report(cudaErrorInvalidValue);
  if (!valid_device(device)) return report(cudaErrorInvalidDevice);
  for (const Attribute &a : kAttributes)
    if (a.attr == attr) {
      cudaDeviceProp prop;
      fill_properties(&prop, device);
      *value = a.value(prop);
      return cudaSuccess;
    }
  return report(cudaErrorInvalidValue);
}

// Waits for all work, then frees every allocation, registration, stream
// and event of the device. A kernel fault's error stays: a GPU's process
// must end for it.
cudaError_t cudaDeviceReset(void) {
  if (cudaError_t e = calls_refused()) return report(e);
  if (device_absent()) return report(cudaErrorNoDevice);
  if (cudaError_t e = destroy_all_streams()) return report(e);
  release_all();
  return report(needs_device());
}

cudaError_t cudaDeviceSynchronize(void) {
  return report(waits_for_device(nullptr, true));
}

cudaError_t cudaGetDevice(int *device) {
  if (cudaError_t e = needs_device()) return report(e);
  if (device == nullptr) return report(cudaErrorInvalidValue);
  *device = current_device();
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int *count) {
  if (count == nullptr) return report(cudaErrorInvalidValue);
  if (cudaError_t e = calls_refused()) {
    *count = 0;
    return report(e);
  }
  const bool absent = device_absent();
  *count = absent ? 0 : visible_devices();
  return absent ? report(cudaErrorNoDevice) : cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device) {
  if (cudaError_t e = needs_device()) return report(e);
  if (prop == nullptr) return report(cudaErrorInvalidValue);
  if (!valid_device(device)) return report(cudaErrorInvalidDevice);
  fill_properties(prop, device);
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (cudaError_t e = needs_device()) return report(e);
  if (!valid_device(device)) return report(cudaErrorInvalidDevice);
  set_current_device(device);
  return cudaSuccess;
}

}  // extern "C"

// ---- error handling ---------------------------------------------------------

namespace {

struct ErrorText {
  cudaError_t error;
  const char *name, *text;
};
#define ORNITH_ERROR_TEXT(e, value, text) {e, #e, text},
constexpr ErrorText kErrors[] = {ORNITH_EMU_ERRORS(ORNITH_ERROR_TEXT)};
#undef ORNITH_ERROR_TEXT
constexpr bool ascending(const ErrorText *e, size_t n) {
  for (size_t i = 1; i < n; ++i)
    if (e[i - 1].error >= e[i].error) return false;
  return true;
}
constexpr size_t kErrorCount = sizeof kErrors / sizeof kErrors[0];
static_assert(ascending(kErrors, kErrorCount), "one entry per code, by value");
static_assert(kErrorCount == 125, "CUDA 11.8's cudaError has 125 codes, cudaSuccess among them");

const ErrorText *find_error(cudaError_t error) {
  for (const ErrorText &e : kErrors)
    if (e.error == error) return &e;
  return nullptr;
}

constexpr const char *kUnrecognized = "unrecognized error code";

}  // namespace

extern "C" {

const char *cudaGetErrorName(cudaError_t error) {
  const ErrorText *e = find_error(error);
  return e ? e->name : kUnrecognized;
}

const char *cudaGetErrorString(cudaError_t error) {
  const ErrorText *e = find_error(error);
  return e ? e->text : kUnrecognized;
}

// A kernel fault's error is never cleared: both return it from then on.
cudaError_t cudaGetLastError(void) {
  if (cudaError_t sticky = sticky_error()) return sticky;
  const cudaError_t e = tl_last_error;
  tl_last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError(void) {
  if (cudaError_t sticky = sticky_error()) return sticky;
  return tl_last_error;
}

}  // extern "C"

// ---- stream management ------------------------------------------------------

extern "C" {

// The callback runs in stream order with the device's status: cudaSuccess,
// or the error of a kernel fault before it. The runtime calls it makes fail
// with cudaErrorNotPermitted.
cudaError_t cudaStreamAddCallback(cudaStream_t stream,
                                  cudaStreamCallback_t callback,
                                  void *userData, unsigned int flags) {
  if (cudaError_t e = needs_device()) return report(e);
  if (callback == nullptr || flags != 0) return report(cudaErrorInvalidValue);
  return report(no_throw([&] {
    return enqueue(stream, [stream, callback, userData] {
      const cudaError_t status = needs_device();
      CallbackScope refuse_calls;  // none may wait for the stream running it
      callback(stream, status, userData);
    });
  }));
}

cudaError_t cudaStreamCreate(cudaStream_t *pStream) {
  if (cudaError_t e = needs_device()) return report(e);
  if (pStream == nullptr) return report(cudaErrorInvalidValue);
  return report(create_stream(true, pStream));
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t *pStream,
                                      unsigned int flags) {
  if (cudaError_t e = needs_device()) return report(e);
  if (pStream == nullptr || (flags & ~unsigned{cudaStreamNonBlocking}) != 0)
    return report(cudaErrorInvalidValue);
  return report(create_stream((flags & cudaStreamNonBlocking) == 0, pStream));
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (cudaError_t e = needs_device()) return report(e);
  return report(destroy_stream(stream));
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (cudaError_t e = needs_device()) return report(e);
  const cudaError_t e = query(stream);
  // Not ready is an answer, not an error: it is not recorded.
  return e == cudaErrorNotReady ? e : report(e);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  // There is no separate device check because the wait itself returns the device's status.
  return report(waits_for_device(stream));
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event,
                                unsigned int flags) {
  if (cudaError_t e = needs_device()) return report(e);
  // cudaEventWaitExternal is accepted but not passed on, so it makes no difference to the wait.
  if ((flags & ~unsigned{cudaEventWaitExternal}) != 0)
    return report(cudaErrorInvalidValue);
  return report(wait_event(stream, event));
}

}  // extern "C"

// ---- event management -------------------------------------------------------

extern "C" {

cudaError_t cudaEventCreate(cudaEvent_t *event) {
  return cudaEventCreateWithFlags(event, cudaEventDefault);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned int flags) {
  if (cudaError_t e = needs_device()) return report(e);
  if (event == nullptr || (flags & ~kKnownEventFlags) != 0)
    return report(cudaErrorInvalidValue);
  return report(create_event((flags & cudaEventDisableTiming) == 0, event));
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  if (cudaError_t e = needs_device()) return report(e);
  return report(destroy_event(event));
}

cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start,
                                 cudaEvent_t end) {
  if (cudaError_t e = needs_device()) return report(e);
  const cudaError_t e = elapsed_ms(ms, start, end);
  // Not ready is passed back unrecorded, as in cudaEventQuery, so the caller can try again later.
  return e == cudaErrorNotReady ? e : report(e);
}

// A program may poll this in a loop; recording each cudaErrorNotReady would leave a stale error
// for a later cudaGetLastError.
cudaError_t cudaEventQuery(cudaEvent_t event) {
  if (cudaError_t e = needs_device()) return report(e);
  const cudaError_t e = query_event(event);
  return e == cudaErrorNotReady ? e : report(e);
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (cudaError_t e = needs_device()) return report(e);
  return report(record_event(event, stream));
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (cudaError_t e = needs_device()) return report(e);
  if (cudaError_t e = synchronize_event(event)) return report(e);
  // The device is asked again because it may have failed during the wait; the event's own status
  // would not be enough to tell the caller.
  return report(needs_device());
}

}  // extern "C"

// ---- execution control ------------------------------------------------------

namespace {

bool valid_launch(dim3 grid, dim3 block, size_t sharedBytes) {
  const uint64_t threads = uint64_t{block.x} * block.y * block.z;
  const auto max_block = unsigned(kDevice.threads_per_block);
  return grid.x != 0 && grid.y != 0 && grid.z != 0 &&
         grid.x <= unsigned(kDevice.grid_dim_x) &&
         grid.y <= unsigned(kDevice.grid_dim_yz) &&
         grid.z <= unsigned(kDevice.grid_dim_yz) && threads != 0 &&
         threads <= max_block && block.x <= max_block && block.y <= max_block &&
         block.z <= unsigned(kDevice.block_dim_z) &&
         sharedBytes <= kDevice.shared_per_block;
}

// Runs every thread block of a grid on the pool; nothing once the device
// has failed (a GPU's context runs no more work after a fault).
void run_grid(dim3 grid, dim3 block, const std::function<void()> &run_block) {
  if (needs_device() != cudaSuccess) return;
  const uint64_t total = uint64_t{grid.x} * grid.y * grid.z;
  run_parallel(total, [&](uint64_t first, uint64_t last) {
    gridDim = grid;
    blockDim = block;
    // The blocks' frames are below this one; the stack above it holds the
    // caller's data (on a thread of the program), not the kernel's.
    const uintptr_t outer = std::exchange(
        tl_checks.grid_frame, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    for (uint64_t b = first; b < last; ++b) {
      blockIdx = uint3{static_cast<unsigned>(b % grid.x),
                       static_cast<unsigned>(b / grid.x % grid.y),
                       static_cast<unsigned>(b / grid.x / grid.y)};
      run_block();
    }
    tl_checks.grid_frame = outer;
  });
}

}  // namespace

extern "C" {

// The host function runs in stream order, while the device works. The
// runtime calls it makes fail with cudaErrorNotPermitted.
cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn,
                               void *userData) {
  if (cudaError_t e = needs_device()) return report(e);
  if (fn == nullptr) return report(cudaErrorInvalidValue);
  return report(no_throw([&] {
    return enqueue(stream, [fn, userData] {
      if (needs_device() != cudaSuccess) return;
      CallbackScope refuse_calls;  // none may wait for the stream running it
      fn(userData);
    });
  }));
}

}  // extern "C"

namespace ornith_emu {

cudaError_t launch_refused(cudaError_t error) { return report(error); }

cudaError_t enqueue_grid(dim3 grid, dim3 block, size_t sharedBytes,
                         cudaStream_t stream, std::function<void()> run_block) {
  if (cudaError_t e = needs_device()) return report(e);
  if (!valid_launch(grid, block, sharedBytes))
    return report(cudaErrorInvalidConfiguration);
  if (fires(Fault::kLaunch)) return report(cudaErrorNoKernelImageForDevice);
  // The threads that run grids, or the resources a GPU would lack.
  if (!pool_ready()) return report(cudaErrorLaunchOutOfResources);
  if (fires(Fault::kKernelFault)) return report(enqueue(stream, fault_kernel));
  return report(no_throw([&] {
    return enqueue(stream, [grid, block, run_block = std::move(run_block)] {
      run_grid(grid, block, run_block);
    });
  }));
}

}  // namespace ornith_emu

// ---- memory management ------------------------------------------------------

namespace {

// A range test, which holds only while the kinds are numbered without gaps from
// cudaMemcpyHostToHost to cudaMemcpyDefault.
bool valid_kind(cudaMemcpyKind kind) {
  return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault;
}

bool in_device_memory(const void *p, size_t n) {
  Range r;
  return find_allocation(reinterpret_cast<uintptr_t>(p), n, &r) &&
         r.kind == MemoryKind::kDevice;
}

// starts_allocation: |p| is where a live allocation begins.
bool starts_allocation(const void *p) {
  Range r;
  const auto a = reinterpret_cast<uintptr_t>(p);
  return find_allocation(a, 0, &r) && r.begin == a;
}

// Which side of a copy is a device symbol (whose host shadow the emulated
// device's symbol is), exempt from the device-range check.
enum class Symbol { kNone, kDst, kSrc };

// The one check of a copy's or memset's ranges: a device side (by the kind;
// a symbol excepted) lies in one live device-usable allocation, and any
// side that starts in an allocation ends in it, as cudaMemcpyDefault infers
// where memory is.
bool copy_ranges_valid(void *dst, const void *src, size_t count,
                       cudaMemcpyKind kind, Symbol symbol) {
  const bool dst_device = kind == cudaMemcpyHostToDevice ||
                          kind == cudaMemcpyDeviceToDevice;
  const bool src_device = kind == cudaMemcpyDeviceToHost ||
                          kind == cudaMemcpyDeviceToDevice;
  const bool dst_ok = symbol == Symbol::kDst ||
                      (dst_device ? device_accessible(dst, count)
                                  : fits_if_known(dst, count));
  const bool src_ok = symbol == Symbol::kSrc ||
                      (src_device ? device_accessible(src, count)
                                  : fits_if_known(src, count));
  return dst_ok && src_ok;
}

// Whether a copy may return before it has run: it touches device memory
// and each host side is pinned. Host-to-host copies are synchronous, and a
// pageable side is copied while the caller waits, as the runtime stages it.
bool copy_is_queued(void *dst, const void *src, size_t count,
                    cudaMemcpyKind kind) {
  bool dst_device = kind == cudaMemcpyHostToDevice ||
                    kind == cudaMemcpyDeviceToDevice;
  bool src_device = kind == cudaMemcpyDeviceToHost ||
                    kind == cudaMemcpyDeviceToDevice;
  if (kind == cudaMemcpyDefault) {
    dst_device = in_device_memory(dst, count);
    src_device = in_device_memory(src, count);
  }
  if (!dst_device && !src_device) return false;
  return (dst_device || pinned(dst, count)) && (src_device || pinned(src, count));
}

// copy is every memcpy: checked, then run on |stream| in its order,
// returning at once only if |async| and the copy may.
cudaError_t copy(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                 cudaStream_t stream, bool async, Symbol symbol = Symbol::kNone) {
  if (cudaError_t e = needs_device()) return e;
  if (fires(Fault::kCopy)) return cudaErrorInvalidValue;
  if (!valid_kind(kind)) return cudaErrorInvalidMemcpyDirection;
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr ||
      !copy_ranges_valid(dst, src, count, kind, symbol))
    return cudaErrorInvalidValue;
  const bool wait = !async || symbol != Symbol::kNone ||
                    !copy_is_queued(dst, src, count, kind);
  return no_throw([&] {
    return in_order(stream, [=] {
      if_device_works([=] { copy_bytes(dst, src, count); });
    }, wait);
  });
}

// memset is every memset: checked, then run on |stream| in its order.
cudaError_t memset(void *devPtr, int value, size_t count, cudaStream_t stream,
                   bool async) {
  if (cudaError_t e = needs_device()) return e;
  if (count == 0) return cudaSuccess;
  if (devPtr == nullptr || !device_accessible(devPtr, count))
    return cudaErrorInvalidValue;
  return no_throw([&] {
    return in_order(stream, [=] {
      if_device_works([=] { std::memset(devPtr, value, count); });
    }, !async);
  });
}

// The symbol copies, synchronous, on |stream|'s order.
cudaError_t from_symbol(void *dst, const void *symbol, size_t count, size_t offset,
                        cudaMemcpyKind kind, cudaStream_t stream) {
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice &&
      kind != cudaMemcpyDefault)
    return cudaErrorInvalidMemcpyDirection;
  if (symbol == nullptr) return cudaErrorInvalidSymbol;
  return copy(dst, static_cast<const char *>(symbol) + offset, count, kind, stream,
              false, Symbol::kSrc);
}

cudaError_t to_symbol(const void *symbol, const void *src, size_t count, size_t offset,
                      cudaMemcpyKind kind, cudaStream_t stream) {
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice &&
      kind != cudaMemcpyDefault)
    return cudaErrorInvalidMemcpyDirection;
  if (symbol == nullptr) return cudaErrorInvalidSymbol;
  return copy(static_cast<char *>(const_cast<void *>(symbol)) + offset, src, count, kind,
              stream, false, Symbol::kDst);
}

cudaError_t allocate_device(void **devPtr, size_t size, bool stream_ordered) {
  if (cudaError_t e = needs_device()) return e;
  if (fires(Fault::kAllocation)) return cudaErrorMemoryAllocation;
  if (devPtr == nullptr) return cudaErrorInvalidValue;
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  void *p = allocate(size, MemoryKind::kDevice, stream_ordered);
  if (p == nullptr) return cudaErrorMemoryAllocation;
  *devPtr = p;
  return cudaSuccess;
}

}  // namespace

extern "C" {

// A null pointer is no operation and memory of the stream-ordered allocator
// is freed without a wait (the program orders it after its last use);
// other memory is freed once the device is idle. After a kernel fault the
// memory is released all the same.
cudaError_t cudaFree(void *devPtr) {
  if (cudaError_t r = calls_refused()) return report(r);
  if (device_absent()) return report(cudaErrorNoDevice);
  const cudaError_t e = needs_device();  // a kernel fault's, or none
  if (devPtr == nullptr) return report(e);
  if (!in_device_memory(devPtr, 1) || !starts_allocation(devPtr))
    return report(cudaErrorInvalidValue);
  if (stream_ordered(devPtr)) {
    if (cudaError_t r = release_after_queued_work(devPtr)) return report(r);
    return report(e);
  }
  const cudaError_t waited = waits_for_device(nullptr, true);
  if (cudaError_t r = release(devPtr, MemoryKind::kDevice)) return report(r);
  return report(waited);
}

cudaError_t cudaFreeHost(void *ptr) {
  // Same sequence as cudaFree: wait, release even after a kernel fault, then return the wait's
  // status. Queued copies may still be using the pinned buffer until the wait ends.
  const cudaError_t e = waits_for_device(nullptr, true);
  if (e == cudaErrorNoDevice) return report(e);
  if (ptr != nullptr)
    if (cudaError_t r = release(ptr, MemoryKind::kPinned)) return report(r);
  return report(e);
}

cudaError_t cudaHostAlloc(void **pHost, size_t size, unsigned int flags) {
  if (cudaError_t e = needs_device()) return report(e);
  if (pHost == nullptr || (flags & ~kKnownHostAllocFlags) != 0)
    return report(cudaErrorInvalidValue);
  // Follows the argument check, unlike in cudaMalloc, so an invalid call reports
  // cudaErrorInvalidValue even when an allocation fault is set.
  if (fires(Fault::kAllocation)) return report(cudaErrorMemoryAllocation);
  if (size == 0) {
    *pHost = nullptr;
    return cudaSuccess;
  }
  void *p = allocate(size, MemoryKind::kPinned);
  if (p == nullptr) return report(cudaErrorMemoryAllocation);
  *pHost = p;
  return cudaSuccess;
}

// Pinned and registered memory is mapped (unified addressing): its device
// pointer is its host pointer.
cudaError_t cudaHostGetDevicePointer(void **pDevice, void *pHost,
                                     unsigned int flags) {
  if (cudaError_t e = needs_device()) return report(e);
  if (pDevice == nullptr || flags != 0 || pHost == nullptr || !pinned(pHost, 1))
    return report(cudaErrorInvalidValue);
  *pDevice = pHost;
  return cudaSuccess;
}

cudaError_t cudaHostRegister(void *ptr, size_t size, unsigned int flags) {
  if (cudaError_t e = needs_device()) return report(e);
  if (ptr == nullptr || size == 0 || (flags & ~kKnownHostRegisterFlags) != 0)
    return report(cudaErrorInvalidValue);
  if ((flags & kUnsupportedHostRegisterFlags) != 0)
    return report(cudaErrorNotSupported);
  return report(register_host(ptr, size));
}

// Waits for the device first, so that no queued copy still uses the memory.
cudaError_t cudaHostUnregister(void *ptr) {
  const cudaError_t e = waits_for_device(nullptr, true);
  if (e != cudaSuccess) return report(e);
  if (ptr == nullptr || release(ptr, MemoryKind::kRegistered) != cudaSuccess)
    return report(cudaErrorHostMemoryNotRegistered);
  return cudaSuccess;
}

cudaError_t cudaMalloc(void **devPtr, size_t size) {
  return report(allocate_device(devPtr, size, false));
}

cudaError_t cudaMallocHost(void **ptr, size_t size) {
  return cudaHostAlloc(ptr, size, cudaHostAllocDefault);
}

cudaError_t cudaMemGetInfo(size_t *free, size_t *total) {
  if (cudaError_t e = needs_device()) return report(e);
  if (free == nullptr || total == nullptr) return report(cudaErrorInvalidValue);
  memory_info(free, total);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count,
                       cudaMemcpyKind kind) {
  return report(copy(dst, src, count, kind, nullptr, false));
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count,
                            cudaMemcpyKind kind, cudaStream_t stream) {
  return report(copy(dst, src, count, kind, stream, true));
}

cudaError_t cudaMemcpyFromSymbol(void *dst, const void *symbol, size_t count,
                                 size_t offset, cudaMemcpyKind kind) {
  return report(from_symbol(dst, symbol, count, offset, kind, nullptr));
}

cudaError_t cudaMemcpyToSymbol(const void *symbol, const void *src,
                               size_t count, size_t offset,
                               cudaMemcpyKind kind) {
  return report(to_symbol(symbol, src, count, offset, kind, nullptr));
}

cudaError_t cudaMemset(void *devPtr, int value, size_t count) {
  return report(memset(devPtr, value, count, nullptr, false));
}

cudaError_t cudaMemsetAsync(void *devPtr, int value, size_t count,
                            cudaStream_t stream) {
  return report(memset(devPtr, value, count, stream, true));
}

}  // extern "C"

// ---- stream ordered memory allocator ----------------------------------------

extern "C" {

// The memory is allocated at once, so it is there for the stream's work
// after the call, as the stream-ordered allocator promises.
cudaError_t cudaMallocAsync(void **devPtr, size_t size, cudaStream_t stream) {
  if (cudaError_t e = needs_device()) return report(e);
  if (query(stream) == cudaErrorInvalidResourceHandle)
    return report(cudaErrorInvalidResourceHandle);
  return report(allocate_device(devPtr, size, true));
}

// The memory is released when the stream reaches the call.
cudaError_t cudaFreeAsync(void *devPtr, cudaStream_t stream) {
  if (cudaError_t e = needs_device()) return report(e);
  if (devPtr == nullptr || !in_device_memory(devPtr, 0) || !starts_allocation(devPtr))
    return report(cudaErrorInvalidValue);
  return report(no_throw([&] {
    return enqueue(stream, [devPtr] { release(devPtr, MemoryKind::kDevice); });
  }));
}

}  // extern "C"

// ---- unified addressing -----------------------------------------------------

extern "C" {

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes *attributes,
                                     const void *ptr) {
  if (cudaError_t e = needs_device()) return report(e);
  if (attributes == nullptr) return report(cudaErrorInvalidValue);
  *attributes = cudaPointerAttributes{};
  void *p = const_cast<void *>(ptr);
  Range r;
  if (ptr != nullptr && find_allocation(reinterpret_cast<uintptr_t>(ptr), 1, &r)) {
    attributes->device = current_device();  // every device shares the memory
    attributes->devicePointer = p;
    if (r.kind == MemoryKind::kDevice) {
      attributes->type = cudaMemoryTypeDevice;
    } else {
      attributes->type = cudaMemoryTypeHost;
      attributes->hostPointer = p;
    }
  } else {
    attributes->type = cudaMemoryTypeUnregistered;
    attributes->device = cudaInvalidDeviceId;
    attributes->hostPointer = p;
  }
  return cudaSuccess;
}

}  // extern "C"

// ---- version management -----------------------------------------------------

extern "C" {

cudaError_t cudaDriverGetVersion(int *driverVersion) {
  if (driverVersion == nullptr) return report(cudaErrorInvalidValue);
  *driverVersion = kCudaVersion;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int *runtimeVersion) {
  if (runtimeVersion == nullptr) return report(cudaErrorInvalidValue);
  *runtimeVersion = kCudaVersion;
  return cudaSuccess;
}

}  // extern "C"

// ---- the per-thread default stream's entry points ---------------------------

// What a program defining CUDA_API_PER_THREAD_DEFAULT_STREAM calls: the
// calls above with stream 0, or the null stream a call implies, standing
// for the calling thread's per-thread default stream.

namespace {

cudaStream_t per_thread(cudaStream_t stream) {
  return stream == nullptr ? cudaStreamPerThread : stream;
}

}  // namespace

extern "C" {

cudaError_t cudaMemcpy_ptds(void *dst, const void *src, size_t count, cudaMemcpyKind kind) {
  return report(copy(dst, src, count, kind, cudaStreamPerThread, false));
}

cudaError_t cudaMemset_ptds(void *devPtr, int value, size_t count) {
  return report(memset(devPtr, value, count, cudaStreamPerThread, false));
}

cudaError_t cudaMemcpyToSymbol_ptds(const void *symbol, const void *src, size_t count,
                                    size_t offset, cudaMemcpyKind kind) {
  return report(to_symbol(symbol, src, count, offset, kind, cudaStreamPerThread));
}

cudaError_t cudaMemcpyFromSymbol_ptds(void *dst, const void *symbol, size_t count,
                                      size_t offset, cudaMemcpyKind kind) {
  return report(from_symbol(dst, symbol, count, offset, kind, cudaStreamPerThread));
}

cudaError_t cudaMemcpyAsync_ptsz(void *dst, const void *src, size_t count,
                                 cudaMemcpyKind kind, cudaStream_t stream) {
  return cudaMemcpyAsync(dst, src, count, kind, per_thread(stream));
}

cudaError_t cudaMemsetAsync_ptsz(void *devPtr, int value, size_t count, cudaStream_t stream) {
  return cudaMemsetAsync(devPtr, value, count, per_thread(stream));
}

cudaError_t cudaStreamQuery_ptsz(cudaStream_t stream) {
  return cudaStreamQuery(per_thread(stream));
}

cudaError_t cudaStreamSynchronize_ptsz(cudaStream_t stream) {
  return cudaStreamSynchronize(per_thread(stream));
}

cudaError_t cudaStreamWaitEvent_ptsz(cudaStream_t stream, cudaEvent_t event,
                                     unsigned int flags) {
  return cudaStreamWaitEvent(per_thread(stream), event, flags);
}

cudaError_t cudaStreamAddCallback_ptsz(cudaStream_t stream, cudaStreamCallback_t callback,
                                       void *userData, unsigned int flags) {
  return cudaStreamAddCallback(per_thread(stream), callback, userData, flags);
}

cudaError_t cudaEventRecord_ptsz(cudaEvent_t event, cudaStream_t stream) {
  return cudaEventRecord(event, per_thread(stream));
}

cudaError_t cudaLaunchHostFunc_ptsz(cudaStream_t stream, cudaHostFn_t fn, void *userData) {
  return cudaLaunchHostFunc(per_thread(stream), fn, userData);
}

cudaError_t cudaMallocAsync_ptsz(void **devPtr, size_t size, cudaStream_t stream) {
  return cudaMallocAsync(devPtr, size, per_thread(stream));
}

cudaError_t cudaFreeAsync_ptsz(void *devPtr, cudaStream_t stream) {
  return cudaFreeAsync(devPtr, per_thread(stream));
}

}  // extern "C"
