// The emulated device's memory: host memory handed out by cudaMalloc, with
// the record of what is allocated, and the copies between such memory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "internal.h"

namespace ornith_emu {
namespace detail {
namespace {

constexpr size_t kAllocationAlignment = 256;
// Copies from this size on are split over the pool: a copy into memory not
// touched before is bound by its page faults, which run in parallel.
constexpr size_t kParallelCopyBytes = size_t{64} << 20;
constexpr size_t kPage = 4096;

// The live allocations, never destroyed (the streams' work may still free
// memory while static destructors run).
class Allocations {
 public:
  void add(void *p) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(p);
  }
  bool remove(void *p) {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.erase(p) != 0;
  }

 private:
  std::mutex mutex_;
  std::set<void *> live_;  // guarded by mutex_
};

Allocations &allocations() {
  static auto *a = new Allocations;
  return *a;
}

}  // namespace

void *allocate(size_t size) {
  const size_t rounded = (size + kAllocationAlignment - 1) /
                         kAllocationAlignment * kAllocationAlignment;
  if (rounded < size) return nullptr;
  void *p = std::aligned_alloc(kAllocationAlignment, rounded);
  if (p != nullptr) allocations().add(p);
  return p;
}

cudaError_t release(void *p) {
  if (!allocations().remove(p)) return cudaErrorInvalidValue;
  std::free(p);
  return cudaSuccess;
}

void copy_bytes(void *dst, const void *src, size_t count) {
  auto *d = static_cast<char *>(dst);
  const auto *s = static_cast<const char *>(src);
  if (count < kParallelCopyBytes || (d < s + count && s < d + count)) {
    std::memmove(dst, src, count);
    return;
  }
  const size_t slice = (count / pool_width() + kPage - 1) / kPage * kPage;
  run_parallel((count + slice - 1) / slice, [=](uint64_t first, uint64_t last) {
    for (uint64_t i = first; i < last; ++i) {
      const size_t at = i * slice;
      std::memcpy(d + at, s + at, std::min(slice, count - at));
    }
  });
}

}  // namespace detail
}  // namespace ornith_emu
