// The emulated device's runtime API: each call checks its arguments, passes
// its gate (internal.h) and does its work with the parts in this folder. See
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

// Device limits of a compute capability 5.2 part.
constexpr unsigned kMaxThreadsPerBlock = 1024;
// Tighter than the x and y limits: a block of 1 x 1 x 128 is refused although 128 threads are well
// within the block limit.
constexpr unsigned kMaxBlockDimZ = 64;
// The largest signed 32-bit value, so cudaGetDeviceProperties can report it as an int.
constexpr unsigned kMaxGridDimX = 0x7fffffffu;
constexpr unsigned kMaxGridDimYZ = 65535;
// Checked against the shared memory a launch asks for, and reported as the device's
// sharedMemPerBlock.
constexpr size_t kMaxSharedPerBlock = 48 * 1024;

// Kept per thread, so a failure in one host thread does not show up in another's cudaGetLastError.
thread_local cudaError_t tl_last_error = cudaSuccess;

// report records a failed status as the calling thread's last error and
// returns it; cudaSuccess leaves the record alone.
cudaError_t report(cudaError_t e) {
  if (e != cudaSuccess) tl_last_error = e;
  return e;
}

// A range test, which holds only while the kinds are numbered without gaps from
// cudaMemcpyHostToHost to cudaMemcpyDefault.
bool valid_kind(cudaMemcpyKind kind) {
  return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault;
}

bool valid_launch(dim3 grid, dim3 block, size_t sharedBytes) {
  // Multiplied in 64 bits, since 65536 x 65536 would wrap to 0 in 32. The limits on each axis
  // below also catch sizes whose product wraps even here. For example, 32 x 32 x 1 gives 1024 and
  // passes, 33 x 32 x 1 gives 1056 and fails.
  const uint64_t threads = uint64_t{block.x} * block.y * block.z;
  return grid.x != 0 && grid.y != 0 && grid.z != 0 && grid.x <= kMaxGridDimX &&
         grid.y <= kMaxGridDimYZ && grid.z <= kMaxGridDimYZ && threads != 0 &&
         threads <= kMaxThreadsPerBlock && block.x <= kMaxThreadsPerBlock &&
         block.y <= kMaxThreadsPerBlock && block.z <= kMaxBlockDimZ &&
         sharedBytes <= kMaxSharedPerBlock;
}

// Runs every thread block of a grid on the pool; nothing once the device
// has failed (a GPU's context runs no more work after a fault).
void run_grid(dim3 grid, dim3 block, const std::function<void()> &run_block) {
  // Asked when the work runs, not when it is queued, so a grid queued before a fault but reached
  // after it is dropped too.
  if (needs_device() != cudaSuccess) return;
  // The largest valid grid has just under 2^63 blocks, so this product cannot overflow.
  const uint64_t total = uint64_t{grid.x} * grid.y * grid.z;
  run_parallel(total, [&](uint64_t first, uint64_t last) {
    // Set inside the chunk because these variables belong to the thread that runs it; setting them
    // in the caller would not reach the pool's threads.
    gridDim = grid;
    blockDim = block;
    for (uint64_t b = first; b < last; ++b) {
      // Unpacks the linear number with x running fastest. In a grid of 4 x 3 x 2, block 17 is x =
      // 17 % 4 = 1, y = 4 % 3 = 1, z = 17 / 4 / 3 = 1, and 1 + 1 * 4 + 1 * 12 is 17 again.
      blockIdx = uint3{static_cast<unsigned>(b % grid.x),
                       static_cast<unsigned>(b / grid.x % grid.y),
                       static_cast<unsigned>(b / grid.x / grid.y)};
      run_block();
    }
  });
}

}  // namespace

extern "C" {

// The pointer is written only on success. A size of 0 succeeds with a null pointer, which cudaFree
// accepts.
cudaError_t cudaMalloc(void **devPtr, size_t size) {
  if (cudaError_t e = needs_device()) return report(e);
  if (fires(Fault::kAllocation)) return report(cudaErrorMemoryAllocation);
  if (devPtr == nullptr) return report(cudaErrorInvalidValue);
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  // cudaFree names the same kind when it releases; cudaHostAlloc and cudaFreeHost pair on kPinned
  // instead.
  void *p = allocate(size, MemoryKind::kDevice);
  if (p == nullptr) return report(cudaErrorMemoryAllocation);
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void *devPtr) {
  // The same wait as in cudaDeviceSynchronize, made before the release so that queued work is not
  // left using freed memory. It happens for a null pointer as well.
  const cudaError_t e = waits_for_device(nullptr, true);
  if (e == cudaErrorNoDevice) return report(e);
  // After a kernel fault the memory is released all the same.
  if (devPtr != nullptr)
    if (cudaError_t r = release(devPtr, MemoryKind::kDevice)) return report(r);
  // Still returns the wait's status, so a free that released its memory can report an earlier
  // kernel fault. A failed release takes precedence over it.
  return report(e);
}

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count,
                       cudaMemcpyKind kind) {
  if (cudaError_t e = needs_device()) return report(e);
  if (fires(Fault::kCopy)) return report(cudaErrorInvalidValue);
  // Checked before the count, so a bad kind is an error even for a copy of zero bytes.
  if (!valid_kind(kind)) return report(cudaErrorInvalidMemcpyDirection);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return report(cudaErrorInvalidValue);
  // The copy runs on this thread, outside any stream, so earlier kernels must have finished
  // writing the source or using the destination.
  if (cudaError_t e = waits_for_device(nullptr)) return report(e);
  // The kind is not passed on: host and device memory share one address space here, and each
  // direction is the same copy.
  copy_bytes(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemset(void *devPtr, int value, size_t count) {
  if (cudaError_t e = needs_device()) return report(e);
  if (count == 0) return cudaSuccess;
  if (devPtr == nullptr) return report(cudaErrorInvalidValue);
  if (cudaError_t e = waits_for_device(nullptr)) return report(e);
  // As with the C function, only the low byte of the value counts: 0x15a fills with 0x5a.
  std::memset(devPtr, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyToSymbol(const void *symbol, const void *src,
                               size_t count, size_t offset,
                               cudaMemcpyKind kind) {
  // The symbol is the device side and the destination, so kinds that end on the host are refused.
  // This comes before the device check, which cudaMemcpy makes along with the remaining ones.
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice &&
      kind != cudaMemcpyDefault)
    return report(cudaErrorInvalidMemcpyDirection);
  if (symbol == nullptr) return report(cudaErrorInvalidSymbol);
  return cudaMemcpy(static_cast<char *>(const_cast<void *>(symbol)) + offset,
                    src, count, kind);
}

cudaError_t cudaMemcpyFromSymbol(void *dst, const void *symbol, size_t count,
                                 size_t offset, cudaMemcpyKind kind) {
  // The mirror of cudaMemcpyToSymbol: the symbol is the source, so kinds that start on the host
  // are refused.
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice &&
      kind != cudaMemcpyDefault)
    return report(cudaErrorInvalidMemcpyDirection);
  if (symbol == nullptr) return report(cudaErrorInvalidSymbol);
  return cudaMemcpy(dst, static_cast<const char *>(symbol) + offset, count,
                    kind);
}

// Equivalent to cudaStreamCreateWithFlags with flags 0, which also passes true to create_stream.
cudaError_t cudaStreamCreate(cudaStream_t *pStream) {
  if (cudaError_t e = needs_device()) return report(e);
  if (pStream == nullptr) return report(cudaErrorInvalidValue);
  *pStream = create_stream(true);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  // There is no separate device check because the wait itself returns the device's status.
  return report(waits_for_device(stream));
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (cudaError_t e = needs_device()) return report(e);
  return report(destroy_stream(stream));
}

cudaError_t cudaDeviceSynchronize(void) {
  return report(waits_for_device(nullptr, true));
}

// Reading clears the record, so a second call returns cudaSuccess unless something failed in
// between. Successful calls do not clear it, so a failure stays visible until it is read here.
cudaError_t cudaGetLastError(void) {
  const cudaError_t e = tl_last_error;
  tl_last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError(void) { return tl_last_error; }

const char *cudaGetErrorString(cudaError_t error) {
  // There is no default case, which lets a compiler warn about an enumerator without a message;
  // values outside the enumeration fall through to the final return. The strings are literals and
  // must not be freed.
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorNoKernelImageForDevice:
      return "no kernel image is available for execution on the device";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorMisalignedAddress: return "misaligned address";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
  }
  return "unrecognized error code";
}

// Writes a count of 0 before it reports an environment error or an absent device, so the caller's
// variable is set on each path but the one for a null pointer.
cudaError_t cudaGetDeviceCount(int *count) {
  if (count == nullptr) return report(cudaErrorInvalidValue);
  if (cudaError_t e = environment_error()) {
    *count = 0;
    return report(e);
  }
  const bool absent = device_absent();
  *count = absent ? 0 : 1;
  return absent ? report(cudaErrorNoDevice) : cudaSuccess;
}

}  // extern "C"

namespace ornith_emu {

// Returns once the grid is queued, so success does not mean that the kernel ran. The sizes are
// checked before the faults, so an invalid launch is reported as such even when a launch fault is
// set.
cudaError_t enqueue_grid(dim3 grid, dim3 block, size_t sharedBytes,
                         cudaStream_t stream, std::function<void()> run_block) {
  if (cudaError_t e = needs_device()) return report(e);
  if (!valid_launch(grid, block, sharedBytes))
    return report(cudaErrorInvalidConfiguration);
  if (fires(Fault::kLaunch)) return report(cudaErrorNoKernelImageForDevice);
  // A launch fault fails at once and queues nothing; a kernel fault queues fault_kernel in place
  // of the grid, so it takes effect when the stream reaches it.
  if (fires(Fault::kKernelFault)) return report(enqueue(stream, fault_kernel));
  // The sizes are captured by value and the block function is moved in, because the closure can
  // run after this call has returned.
  return report(enqueue(stream, [grid, block, run_block = std::move(run_block)] {
    run_grid(grid, block, run_block);
  }));
}

}  // namespace ornith_emu

// ---- the calls of programs that pipeline host data through the device ----

namespace {

// The side of a copy that a kernel-usable range must hold, by its kind.
bool copy_ends_valid(void *dst, const void *src, size_t count,
                     cudaMemcpyKind kind) {
  // cudaMemcpyHostToHost and cudaMemcpyDefault name no device side, so both flags stay false and
  // neither range is checked here.
  const bool dst_device = kind == cudaMemcpyHostToDevice ||
                          kind == cudaMemcpyDeviceToDevice;
  const bool src_device = kind == cudaMemcpyDeviceToHost ||
                          kind == cudaMemcpyDeviceToDevice;
  return (!dst_device || device_accessible(dst, count)) &&
         (!src_device || device_accessible(src, count));
}

// Whether a copy may run later on its stream: every host side is pinned (a
// pageable side is copied while the caller waits, as the runtime stages it).
bool copy_is_queued(void *dst, const void *src, size_t count,
                    cudaMemcpyKind kind) {
  // With cudaMemcpyDefault the kind does not tell which side is the host, and a side may be device
  // memory, so the test is device access instead of being pinned.
  const auto usable = [&](const void *p) {
    return kind == cudaMemcpyDefault ? device_accessible(p, count)
                                     : pinned(p, count);
  };
  switch (kind) {
    case cudaMemcpyHostToDevice: return usable(src);
    case cudaMemcpyDeviceToHost: return usable(dst);
    case cudaMemcpyDeviceToDevice: return true;
    // Reached by cudaMemcpyHostToHost and cudaMemcpyDefault, where either side could be pageable,
    // so both must pass.
    default: return usable(src) && usable(dst);
  }
}

// Queued work that touches memory runs only while the device works.
void if_device_works(const std::function<void()> &work) {
  if (needs_device() == cudaSuccess) work();
}

// Flags outside this mask make cudaHostAlloc fail; those inside it are accepted but do not change
// the allocation.
constexpr unsigned kKnownHostAllocFlags = cudaHostAllocPortable |
                                          cudaHostAllocMapped |
                                          cudaHostAllocWriteCombined;
constexpr unsigned kKnownEventFlags = cudaEventBlockingSync |
                                      cudaEventDisableTiming;

}  // namespace

extern "C" {

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count,
                            cudaMemcpyKind kind, cudaStream_t stream) {
  if (cudaError_t e = needs_device()) return report(e);
  if (fires(Fault::kCopy)) return report(cudaErrorInvalidValue);
  if (!valid_kind(kind)) return report(cudaErrorInvalidMemcpyDirection);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr ||
      !copy_ends_valid(dst, src, count, kind))
    return report(cudaErrorInvalidValue);
  // The closure holds the pointers, not the bytes, so the caller must keep both ranges alive, and
  // the source unchanged, until the stream has passed this copy.
  if (copy_is_queued(dst, src, count, kind))
    return report(enqueue(stream, [=] {
      if_device_works([=] { copy_bytes(dst, src, count); });
    }));
  // A pageable side may be reused as soon as the call returns, so the copy is finished here.
  // Waiting for the stream first keeps it in order behind the work already queued there.
  if (cudaError_t e = waits_for_device(stream)) return report(e);
  copy_bytes(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void *devPtr, int value, size_t count,
                            cudaStream_t stream) {
  if (cudaError_t e = needs_device()) return report(e);
  if (count == 0) return cudaSuccess;
  if (devPtr == nullptr || !device_accessible(devPtr, count))
    return report(cudaErrorInvalidValue);
  // The range was checked above, but the fill happens later, so the memory must stay allocated
  // until the stream has reached it.
  return report(enqueue(stream, [=] {
    if_device_works([=] { std::memset(devPtr, value, count); });
  }));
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

cudaError_t cudaMallocHost(void **ptr, size_t size) {
  return cudaHostAlloc(ptr, size, cudaHostAllocDefault);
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

cudaError_t cudaMemGetInfo(size_t *free, size_t *total) {
  if (cudaError_t e = needs_device()) return report(e);
  if (free == nullptr || total == nullptr) return report(cudaErrorInvalidValue);
  memory_info(free, total);
  return cudaSuccess;
}

// create_stream takes the opposite of the flag: flags 0 passes true, cudaStreamNonBlocking passes
// false.
cudaError_t cudaStreamCreateWithFlags(cudaStream_t *pStream,
                                      unsigned int flags) {
  if (cudaError_t e = needs_device()) return report(e);
  if (pStream == nullptr || (flags & ~unsigned{cudaStreamNonBlocking}) != 0)
    return report(cudaErrorInvalidValue);
  *pStream = create_stream((flags & cudaStreamNonBlocking) == 0);
  return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (cudaError_t e = needs_device()) return report(e);
  const cudaError_t e = query(stream);
  // Not ready is an answer, not an error: it is not recorded.
  return e == cudaErrorNotReady ? e : report(e);
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event,
                                unsigned int flags) {
  if (cudaError_t e = needs_device()) return report(e);
  // cudaEventWaitExternal is accepted but not passed on, so it makes no difference to the wait.
  if ((flags & ~unsigned{cudaEventWaitExternal}) != 0)
    return report(cudaErrorInvalidValue);
  return report(wait_event(stream, event));
}

// As with streams, the argument is the flag inverted: create_event gets true unless
// cudaEventDisableTiming is set. cudaEventBlockingSync is accepted without effect.
cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned int flags) {
  if (cudaError_t e = needs_device()) return report(e);
  if (event == nullptr || (flags & ~kKnownEventFlags) != 0)
    return report(cudaErrorInvalidValue);
  *event = create_event((flags & cudaEventDisableTiming) == 0);
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t *event) {
  return cudaEventCreateWithFlags(event, cudaEventDefault);
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (cudaError_t e = needs_device()) return report(e);
  return report(record_event(event, stream));
}

// A program may poll this in a loop; recording each cudaErrorNotReady would leave a stale error
// for a later cudaGetLastError.
cudaError_t cudaEventQuery(cudaEvent_t event) {
  if (cudaError_t e = needs_device()) return report(e);
  const cudaError_t e = query_event(event);
  return e == cudaErrorNotReady ? e : report(e);
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (cudaError_t e = needs_device()) return report(e);
  if (cudaError_t e = synchronize_event(event)) return report(e);
  // The device is asked again because it may have failed during the wait; the event's own status
  // would not be enough to tell the caller.
  return report(needs_device());
}

cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start,
                                 cudaEvent_t end) {
  if (cudaError_t e = needs_device()) return report(e);
  const cudaError_t e = elapsed_ms(ms, start, end);
  // Not ready is passed back unrecorded, as in cudaEventQuery, so the caller can try again later.
  return e == cudaErrorNotReady ? e : report(e);
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  if (cudaError_t e = needs_device()) return report(e);
  return report(destroy_event(event));
}

// There is a single device, number 0, so selecting it changes nothing and any other number is an
// error.
cudaError_t cudaSetDevice(int device) {
  if (cudaError_t e = needs_device()) return report(e);
  return device == 0 ? cudaSuccess : report(cudaErrorInvalidDevice);
}

cudaError_t cudaGetDevice(int *device) {
  if (cudaError_t e = needs_device()) return report(e);
  if (device == nullptr) return report(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device) {
  if (cudaError_t e = needs_device()) return report(e);
  if (prop == nullptr) return report(cudaErrorInvalidValue);
  if (device != 0) return report(cudaErrorInvalidDevice);
  *prop = cudaDeviceProp{};
  // Bounded by the field's size, so a long name is cut and still ends in a null.
  std::snprintf(prop->name, sizeof prop->name,
                "ornith emulated device (%u CPU threads)", pool_width());
  size_t free = 0;
  // memory_info fills in both values, and the structure has room only for the total; the free
  // amount is dropped.
  memory_info(&free, &prop->totalGlobalMem);
  prop->sharedMemPerBlock = kMaxSharedPerBlock;
  prop->regsPerBlock = 65536;
  prop->warpSize = 32;
  // These limits are the constants valid_launch tests, so a program that sizes its launches from
  // the properties stays within what enqueue_grid accepts.
  prop->maxThreadsPerBlock = kMaxThreadsPerBlock;
  prop->maxThreadsDim[0] = prop->maxThreadsDim[1] = kMaxThreadsPerBlock;
  prop->maxThreadsDim[2] = kMaxBlockDimZ;
  prop->maxGridSize[0] = static_cast<int>(kMaxGridDimX);
  prop->maxGridSize[1] = prop->maxGridSize[2] = kMaxGridDimYZ;
  prop->totalConstMem = 64 * 1024;
  prop->major = 5;
  prop->minor = 2;
  // One processor is reported per pool thread, the same number that appears in the name.
  prop->multiProcessorCount = static_cast<int>(pool_width());
  prop->concurrentKernels = 1;
  prop->asyncEngineCount = 2;
  prop->unifiedAddressing = 1;
  prop->canMapHostMemory = 1;
  // Agrees with cudaMemcpyAsync, which copies pageable host memory while the caller waits instead
  // of queueing it.
  prop->pageableMemoryAccess = 0;
  prop->managedMemory = 0;
  prop->integrated = 0;
  return cudaSuccess;
}

}  // extern "C"
