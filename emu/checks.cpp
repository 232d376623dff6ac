// The emulated device's checks of kernel memory accesses. Device sources
// built for the emulated device are compiled with an access hook before
// every load and store (OrnithDevice.cmake, hooks.cpp); while a thread block
// runs (CheckedBlock), each access must fall inside memory a GPU's kernel
// could use (a live device or pinned host allocation, the thread's own
// stack, or the image of the object holding the code, where its static data
// is, which the hooks pass themselves), with the alignment of its width, or
// the kernel faults:
// the device gets the sticky error a GPU's context would and the block ends
// before the access is made.
#include <pthread.h>

#include <algorithm>
#include <iterator>

#include "internal.h"

namespace ornith_emu {
namespace detail {

__thread ThreadChecks tl_checks;

namespace {

// The stack of the calling thread: a kernel's locals (a GPU's local memory).
Range own_stack() {
  pthread_attr_t attr;
  void *base = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
  }
  const auto begin = reinterpret_cast<uintptr_t>(base);
  return Range{begin, begin + size, MemoryKind::kDevice};
}

// The calling thread's built-in variables, threadIdx to gridDim, wherever
// its thread-local storage is.
Range own_builtins() {
  const uintptr_t at[] = {reinterpret_cast<uintptr_t>(&threadIdx),
                          reinterpret_cast<uintptr_t>(&blockIdx),
                          reinterpret_cast<uintptr_t>(&blockDim),
                          reinterpret_cast<uintptr_t>(&gridDim)};
  static_assert(sizeof threadIdx == sizeof blockDim, "the built-ins are alike in size");
  const uintptr_t begin = *std::min_element(std::begin(at), std::end(at));
  const uintptr_t end = *std::max_element(std::begin(at), std::end(at)) + sizeof(dim3);
  return Range{begin, end, MemoryKind::kDevice};
}

[[noreturn]] void fault(ThreadChecks &t, cudaError_t error) {
  fail_device(error);
  CheckedBlock *block = t.block;
  t.block = nullptr;
  std::longjmp(block->exit, 1);
}

void remember(ThreadChecks &t, const Range &r) {
  t.cache[t.next] = r;
  t.next = (t.next + 1) % kCachedRanges;
  if (t.cached < kCachedRanges) ++t.cached;
}

// The check of an access that no cached range holds.
__attribute__((noinline)) void check_uncached(ThreadChecks &t, uintptr_t a,
                                              size_t n) {
  Range r;
  if (!find_allocation(a, n, &r)) fault(t, cudaErrorIllegalAddress);
  remember(t, r);
}

}  // namespace

void check_access(uintptr_t a, size_t n, bool sized) {
  ThreadChecks &t = tl_checks;
  if (passes(t, a, n, sized)) return;
  // Sized accesses are 1, 2, 4, 8 or 16 bytes wide.
  if (sized && (a & (n - 1)) != 0) fault(t, cudaErrorMisalignedAddress);
  check_uncached(t, a, n);
}

}  // namespace detail

CheckedBlock::CheckedBlock() {
  detail::ThreadChecks &t = detail::tl_checks;
  if (t.whole_stack.end == 0) t.whole_stack = detail::own_stack(), t.builtins = detail::own_builtins();
  t.stack = t.whole_stack;
  if (t.grid_frame > t.stack.begin && t.grid_frame < t.stack.end) t.stack.end = t.grid_frame;
  t.cached = t.next = 0;
  t.block = this;
}

CheckedBlock::~CheckedBlock() { detail::tl_checks.block = nullptr; }

bool CheckedBlock::device_failed() const {
  return detail::needs_device() != cudaSuccess;
}

}  // namespace ornith_emu
