// The emulated device's parts, as its API functions (api.cpp) use them:
//   faults.cpp   the fault switch and the two gates every call goes through
//   pool.cpp     the CPU threads that run grids and large copies
//   streams.cpp  the streams, their worker threads and their order
//   memory.cpp   device and pinned host allocations, and copies
//   checks.cpp   the checks of kernels' memory accesses
//   devices.cpp  the devices a process sees, and each thread's current one
//   hooks.cpp    the access hooks of device code (linked into its object)
// Private to emu/: programs see only cuda_runtime.h.
#ifndef ORNITH_EMU_INTERNAL_H
#define ORNITH_EMU_INTERNAL_H

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <system_error>

namespace ornith_emu {
namespace detail {

// no_throw runs |f| (returning a cudaError_t) and turns what it throws into
// the runtime's error, so that no exception leaves a call or a device
// thread: no thread (std::system_error) or no memory (std::bad_alloc) is
// cudaErrorMemoryAllocation, anything else cudaErrorUnknown.
template <class F>
cudaError_t no_throw(F &&f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return cudaErrorMemoryAllocation;
  } catch (const std::system_error &) {
    return cudaErrorMemoryAllocation;
  } catch (...) {
    return cudaErrorUnknown;
  }
}

// The device the emulated device stands for: a GeForce GTX 980 (GM204,
// compute capability 5.2), by the figures its device query reports. Its
// cudaDeviceProp and cudaDeviceGetAttribute answers come from here.
struct DeviceFigures {
  size_t memory;  // bytes, at most: see memory_info
  int major, minor;
  int multiprocessors;
  int clock_khz, memory_clock_khz, memory_bus_bits;
  int l2_bytes;
  int threads_per_block, block_dim_z;
  int grid_dim_x, grid_dim_yz;
  int threads_per_multiprocessor, blocks_per_multiprocessor;
  size_t shared_per_block, shared_per_multiprocessor, constant_memory;
  int registers_per_block, registers_per_multiprocessor;
  int warp_size;
  int copy_engines;
  int pci_domain, pci_bus, pci_device;
};
constexpr DeviceFigures kDeviceProperties = {
    size_t{4} << 30, 5, 2, 16, 1216000, 3505000, 256, 2 << 20,
    1024, 64, 0x7fffffff, 65535, 2048, 32,
    48 * 1024, 96 * 1024, 64 * 1024, 65536, 65536, 32, 2, 0, 1, 0};
// The versions the runtime and the driver report: CUDA 11.8.
constexpr int kCudaVersion = 11080;

// ---- faults.cpp ----------------------------------------------------------

// calls_refused is the error with which every call that needs the device,
// cudaGetDeviceCount too, fails before it looks at anything:
// cudaErrorInitializationError in the child of a fork of a process that
// had used the device, and for good once ORNITH_EMU_FAULT was malformed at
// load or ORNITH_EMU_DEVICES (devices_error) is; cudaErrorNotPermitted on a thread running a stream callback or host
// function (CallbackScope); cudaSuccess otherwise.
cudaError_t calls_refused();

// forked_child tells whether this process is such a child of a fork.
bool forked_child();

// CallbackScope: while one lives on a thread, that thread runs a callback
// or host function of a stream, and calls_refused refuses its calls.
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope &) = delete;
  CallbackScope &operator=(const CallbackScope &) = delete;
};

// device_absent tells whether Fault::kNoDevice has taken the device away.
bool device_absent();

// needs_device is the gate of every call that needs the device:
// cudaErrorNoDevice while the device is absent, the sticky error once a
// kernel has faulted (until reset_faults), cudaSuccess otherwise.
cudaError_t needs_device();

// waits_for_device is the gate of the calls that wait for queued work:
// without a device it returns cudaErrorNoDevice at once; otherwise it waits
// for |stream| (the null stream: it and every blocking stream; with |all|,
// every stream) and returns
// cudaErrorInvalidResourceHandle for an unknown stream, or else what
// needs_device returns after the wait, so a kernel fault met on the way is
// reported.
cudaError_t waits_for_device(cudaStream_t stream, bool all = false);

// sticky_error is the error a kernel fault has left (what every later call
// returns, cudaGetLastError and cudaPeekAtLastError included), or
// cudaSuccess.
cudaError_t sticky_error();

// fires counts one call against the counted |fault|; true for the call that
// fires it, which disarms it.
bool fires(Fault fault);

// fail_device makes |error| the device's sticky error (what needs_device
// returns until reset_faults), unless the device is already failing.
void fail_device(cudaError_t error);

// fault_kernel is fail_device(cudaErrorLaunchFailure); it stands in for an
// armed kernel.
void fault_kernel();

// ---- devices.cpp ---------------------------------------------------------

// The devices: ORNITH_EMU_DEVICES (default 1) identical ones, of which
// CUDA_VISIBLE_DEVICES, read once at the first call, selects and renumbers
// some. They share one memory and one set of streams.

// devices_error is cudaErrorInitializationError when ORNITH_EMU_DEVICES was
// malformed (said once on stderr), cudaSuccess otherwise.
cudaError_t devices_error();
// visible_devices is how many devices the process sees (0 to 64).
int visible_devices();
// valid_device: |device| is the ordinal of a visible device.
bool valid_device(int device);
// physical_device is the ordinal among ORNITH_EMU_DEVICES's devices of the
// visible device |device| (valid).
int physical_device(int device);
// The calling host thread's current device (cudaSetDevice), 0 at first.
int current_device();
void set_current_device(int device);
// device_uuid gives the UUID of physical device |physical|;
// device_uuid_text the same as nvidia-smi writes it ("GPU-6f726e69-...").
void device_uuid(int physical, unsigned char uuid[16]);
std::string device_uuid_text(int physical);

// ---- pool.cpp ------------------------------------------------------------

// usable_cpus is the number of CPUs this process may run on (its affinity
// mask, which taskset or a container may narrow), at least 1.
unsigned usable_cpus();

// run_parallel calls |part|(first, last) over [0, total) in chunks on the
// process's pool of CPU threads and the calling thread, and returns when
// every chunk has run. Calls from several threads share the pool.
void run_parallel(uint64_t total,
                  const std::function<void(uint64_t, uint64_t)> &part);

// pool_width is the number of the pool's threads.
unsigned pool_width();

// pool_ready: the pool has all its threads, started now if some are
// missing; false when the system gives no more (kernel launches then fail
// with cudaErrorLaunchOutOfResources). Calls made meanwhile still run, on
// the threads there are and the calling thread.
bool pool_ready();

// ---- streams.cpp ---------------------------------------------------------

// The streams: the legacy default (null) stream (also cudaStreamLegacy),
// the per-thread default streams (cudaStreamPerThread: each thread's own,
// from its first use until the thread ends) and the created ones, each run
// in order by a worker thread of its own, started with its first queued
// work, or by a calling thread that waits for it. Work on the null stream waits for the work queued before it on
// every blocking stream, and theirs waits for it. No call throws: when a
// worker thread or the memory for a record cannot be had, the call returns
// cudaErrorMemoryAllocation and has done nothing.

// create_stream starts a new stream and its worker and gives its handle; a
// |blocking| stream is ordered against the null stream, a non-blocking one
// is not.
cudaError_t create_stream(bool blocking, cudaStream_t *stream);

// destroy_stream returns cudaErrorInvalidResourceHandle for an unknown or
// null stream (or a special handle); a destroyed stream's worker runs what
// is queued, then ends, and until then that work stays in the null
// stream's order and in what synchronize_all waits for.
cudaError_t destroy_stream(cudaStream_t stream);

// enqueue queues |work| on |stream|, or returns
// cudaErrorInvalidResourceHandle and queues nothing.
cudaError_t enqueue(cudaStream_t stream, std::function<void()> work);

// run_in_order runs |work| on |stream| in the stream's order (the null
// stream's rule included) and returns once it has run:
// cudaErrorInvalidResourceHandle for an unknown stream. The calling thread
// runs it itself when nothing it must wait for is left.
cudaError_t run_in_order(cudaStream_t stream, const std::function<void()> &work);

// synchronize waits until everything queued so far on |stream| has run (the
// null stream: on it and on every blocking stream), or returns
// cudaErrorInvalidResourceHandle for an unknown stream.
cudaError_t synchronize(cudaStream_t stream);

// synchronize_all waits until everything queued so far on every stream has
// run.
cudaError_t synchronize_all();

// after_queued_work calls |f| once everything queued so far on every
// stream has run, without waiting for it: at once when nothing is left,
// otherwise on the thread that completes the last of it.
cudaError_t after_queued_work(std::function<void()> f);

// destroy_all_streams waits for every stream, then destroys every created
// stream, every per-thread default stream and every event.
cudaError_t destroy_all_streams();

// query is cudaSuccess when everything queued on |stream| has run,
// cudaErrorNotReady while some has not, cudaErrorInvalidResourceHandle for
// an unknown stream.
cudaError_t query(cudaStream_t stream);

// The events: each record queues a marker on a stream, which takes the time
// when it runs. Unknown handles give cudaErrorInvalidResourceHandle.
cudaError_t create_event(bool timing, cudaEvent_t *event);
cudaError_t destroy_event(cudaEvent_t event);
cudaError_t record_event(cudaEvent_t event, cudaStream_t stream);
// cudaErrorNotReady while the last record has not run; cudaSuccess once it
// has, or if the event was never recorded.
cudaError_t query_event(cudaEvent_t event);
cudaError_t synchronize_event(cudaEvent_t event);
// Milliseconds from |start|'s last record to |end|'s: errors as
// cudaEventElapsedTime's.
cudaError_t elapsed_ms(float *ms, cudaEvent_t start, cudaEvent_t end);
// Work queued on |stream| from now waits for |event|'s last record.
cudaError_t wait_event(cudaStream_t stream, cudaEvent_t event);

// ---- memory.cpp ----------------------------------------------------------

// Device memory (cudaMalloc, cudaMallocAsync), pinned host memory
// (cudaMallocHost, cudaHostAlloc) and registered host memory (the
// program's own, cudaHostRegister), all usable by kernels.
enum class MemoryKind { kDevice, kPinned, kRegistered };

// A range [begin, end) of memory that kernels may use.
struct Range {
  uintptr_t begin, end;
  MemoryKind kind;
};

// allocate returns |size| bytes (from an address aligned to 256) of memory
// of |kind|, or nullptr when they cannot be had: device memory counts
// against the device's capacity. |stream_ordered| marks device memory of
// the stream-ordered allocator (cudaMallocAsync).
void *allocate(size_t size, MemoryKind kind, bool stream_ordered = false);

// release frees an allocation of allocate of |kind| (forgets a
// registration); cudaErrorInvalidValue for any other pointer, which is left
// alone.
cudaError_t release(void *p, MemoryKind kind);

// stream_ordered: |p| starts an allocation of the stream-ordered allocator.
bool stream_ordered(const void *p);

// release_after_queued_work forgets the device allocation that starts at
// |p| at once (its memory is free for the device's count) and frees it once
// the work queued so far on every stream has run, without waiting for it;
// cudaErrorInvalidValue for any other pointer.
cudaError_t release_after_queued_work(void *p);

// register_host records the program's [p, p + size) as registered host
// memory: cudaErrorHostMemoryAlreadyRegistered if it shares a byte with
// pinned or registered memory, cudaErrorInvalidValue with device memory.
cudaError_t register_host(void *p, size_t size);

// release_all frees every allocation and forgets every registration.
void release_all();

// find_allocation gives the live allocation that holds all of
// [address, address + n), or false.
bool find_allocation(uintptr_t address, size_t n, Range *range);

// device_accessible: all n bytes at |p| lie in one live allocation (true for
// n == 0); pinned: and that allocation is pinned host memory.
bool device_accessible(const void *p, size_t n);
bool pinned(const void *p, size_t n);

// fits_if_known: if |p| lies in a live allocation, all n bytes do (n >= 1);
// true for memory the device does not know (pageable host memory).
bool fits_if_known(const void *p, size_t n);

// memory_info gives the device memory not allocated and the capacity: the
// device's kDeviceProperties.memory, or what the machine had available when
// the device started if that is less.
void memory_info(size_t *free, size_t *total);

// copy_bytes is memmove; copies of large disjoint ranges are split over the
// pool.
void copy_bytes(void *dst, const void *src, size_t count);

// ---- checks.cpp ----------------------------------------------------------

// What a thread checks while it runs a thread block. The ranges of |cache|
// were found valid during the current block; memory is not given back while
// a kernel queued before its release runs (the release calls wait for the
// device, or free the memory once the work queued before them has run).
constexpr unsigned kCachedRanges = 8;
// All zero at a thread's start.
struct ThreadChecks {
  CheckedBlock *block;  // the block running on this thread, if any
  Range stack;          // the part of its stack a kernel's frames may use
  Range whole_stack;    // this thread's own stack
  // The frame that runs a grid's blocks on this thread (run_grid), or 0:
  // a kernel's locals are below it; what lies above is the caller's, which
  // a kernel run on a thread of the program (one that waits runs queued
  // work) may not reach through a pointer.
  uintptr_t grid_frame;
  Range builtins;       // its threadIdx, blockIdx, blockDim and gridDim
  Range cache[kCachedRanges];
  unsigned cached, next;
};

// The calling thread's checks; initial-exec, so that the hooks read it
// without a call.
ORNITH_EMU_API extern __thread ThreadChecks tl_checks
    __attribute__((tls_model("initial-exec")));

// passes: the access of |n| bytes at |a| needs no further check (no kernel
// runs on the thread, or it is on the thread's stack or in a cached range,
// aligned as a |sized| access must be).
inline bool passes(const ThreadChecks &t, uintptr_t a, size_t n, bool sized) {
  if (t.block == nullptr) return true;
  if (a >= t.stack.begin && a < t.stack.end) return true;
  // The built-in variables are thread-local: on a thread the program
  // started (one that waits runs queued work), not on its stack.
  if (a >= t.builtins.begin && a + n <= t.builtins.end) return true;
  if (sized && (a & (n - 1)) != 0) return false;
  for (unsigned i = 0; i < t.cached; ++i) {
    const Range &r = t.cache[i];
    if (a >= r.begin && a <= r.end && n <= r.end - a) return true;
  }
  return false;
}

// check_access checks a kernel's access of |n| bytes at |address| when the
// calling thread runs a thread block (CheckedBlock): it must lie in a live
// allocation or the thread's stack, and |sized| accesses must be aligned to
// n. A bad access makes the device fail and leaves the block (longjmp), so
// it never returns for one. Exported for the hooks in device code's objects,
// which pass their object's static data themselves.
ORNITH_EMU_API void check_access(uintptr_t address, size_t n, bool sized);

}  // namespace detail
}  // namespace ornith_emu

#endif
