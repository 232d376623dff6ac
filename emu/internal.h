// The emulated device's parts, as its API functions (api.cpp) use them:
//   faults.cpp   the fault switch and the two gates every call goes through
//   pool.cpp     the CPU threads that run grids and large copies
//   streams.cpp  the streams, their worker threads and their order
//   memory.cpp   device allocations and copies
// Private to emu/: programs see only cuda_runtime.h.
#ifndef ORNITH_EMU_INTERNAL_H
#define ORNITH_EMU_INTERNAL_H

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ornith_emu {
namespace detail {

// ---- faults.cpp ----------------------------------------------------------

// device_absent tells whether Fault::kNoDevice has taken the device away.
bool device_absent();

// needs_device is the gate of every call that needs the device:
// cudaErrorNoDevice while the device is absent, cudaErrorLaunchFailure once
// a faulting kernel has run (until reset_faults), cudaSuccess otherwise.
cudaError_t needs_device();

// waits_for_device is the gate of the calls that wait for queued work:
// without a device it returns cudaErrorNoDevice at once; otherwise it waits
// for |stream| (the null stream: everything queued) and returns
// cudaErrorInvalidResourceHandle for an unknown stream, or else what
// needs_device returns after the wait, so a kernel fault met on the way is
// reported.
cudaError_t waits_for_device(cudaStream_t stream);

// fires counts one call against the counted |fault|; true for the call that
// fires it, which disarms it.
bool fires(Fault fault);

// fault_kernel makes the device's sticky error cudaErrorLaunchFailure, unless
// the device is already failing; it stands in for an armed kernel.
void fault_kernel();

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

// ---- streams.cpp ---------------------------------------------------------

// The streams: the legacy default (null) stream and the created ones, each
// run in order by a worker thread of its own. Work on the null stream waits
// for the work queued before it on every other stream, and they wait for it.

// create_stream starts a new stream and returns its handle.
cudaStream_t create_stream();

// destroy_stream returns cudaErrorInvalidResourceHandle for an unknown or
// null stream; a destroyed stream's worker runs what is queued, then ends.
cudaError_t destroy_stream(cudaStream_t stream);

// enqueue queues |work| on |stream|, or returns
// cudaErrorInvalidResourceHandle and queues nothing.
cudaError_t enqueue(cudaStream_t stream, std::function<void()> work);

// synchronize waits until everything queued so far on |stream| has run (the
// null stream: on every stream), or returns cudaErrorInvalidResourceHandle
// for an unknown stream.
cudaError_t synchronize(cudaStream_t stream);

// ---- memory.cpp ----------------------------------------------------------

// allocate returns |size| bytes (rounded up to the allocation alignment) of
// "device memory", or nullptr when they cannot be had.
void *allocate(size_t size);

// release frees an allocation of allocate; cudaErrorInvalidValue for any
// other pointer, which is left alone.
cudaError_t release(void *p);

// copy_bytes is memmove; copies of large disjoint ranges are split over the
// pool.
void copy_bytes(void *dst, const void *src, size_t count);

}  // namespace detail
}  // namespace ornith_emu

#endif
