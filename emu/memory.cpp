// The emulated device's memory: host memory handed out by cudaMalloc and
// cudaMallocHost / cudaHostAlloc, the record of what is allocated (which the
// access checks of kernels and the copies consult), and the copies between
// such memory.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "internal.h"

namespace ornith_emu {
namespace detail {
namespace {

constexpr size_t kAllocationAlignment = 256;
// Copies from this size on are split over the pool: a copy into memory not
// touched before is bound by its page faults, which run in parallel.
constexpr size_t kParallelCopyBytes = size_t{64} << 20;
constexpr size_t kPage = 4096;
// The memory of the device the emulated device stands for (internal.h).
constexpr size_t kDeviceMemory = kDeviceProperties.memory;

// The emulated device's memory: that of the device it stands for
// (kDeviceMemory), or what the machine has available when the device starts
// if that is less, since the device's memory is the host's.
size_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  size_t kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") return kib * 1024;
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? size_t(pages) * size_t(page) : kDeviceMemory;
}

size_t device_capacity() { return std::min(kDeviceMemory, available_memory()); }

// The live allocations, never destroyed (the streams' work may still free
// memory while static destructors run).
class Allocations {
 public:
  // add records [p, p + size) of |kind| (device memory reserved before);
  // false (nothing recorded) for a registration that overlaps another.
  bool add(void *p, size_t size, MemoryKind kind, bool stream_ordered) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (kind == MemoryKind::kRegistered) {
      if (overlaps(address(p), size)) return false;
    } else {
      forget_registered(address(p), size);
    }
    live_[address(p)] = Block{size, kind, stream_ordered};
    return true;
  }

  // reserve counts |size| bytes of device memory against the capacity
  // before they are allocated; false when they do not fit. unreserve gives
  // them back.
  bool reserve(size_t size) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (size > capacity_ - in_use_) return false;
    in_use_ += size;
    return true;
  }
  void unreserve(size_t size) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    in_use_ -= size;
  }

  // remove forgets the allocation that starts at |p| if it is of |kind|.
  bool remove(void *p, MemoryKind kind) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto it = live_.find(address(p));
    if (it == live_.end() || it->second.kind != kind) return false;
    if (kind == MemoryKind::kDevice) in_use_ -= it->second.size;
    live_.erase(it);
    return true;
  }

  // stream_ordered: an allocation of device memory from the stream-ordered
  // allocator starts at |p|.
  bool stream_ordered(const void *p) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = live_.find(reinterpret_cast<uintptr_t>(p));
    return it != live_.end() && it->second.kind == MemoryKind::kDevice &&
           it->second.stream_ordered;
  }

  // find gives the allocation that holds all of [a, a + n), if any.
  bool find(uintptr_t a, size_t n, Range *out) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = live_.upper_bound(a);
    if (it == live_.begin()) return false;
    --it;
    const uintptr_t begin = it->first, end = begin + it->second.size;
    if (a < begin || a > end || n > end - a) return false;
    *out = Range{begin, end, it->second.kind};
    return true;
  }

  // overlapping gives the kind of a live allocation that shares a byte
  // with [a, a + n), if any.
  bool overlapping(uintptr_t a, size_t n, MemoryKind *kind) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = first_overlap(a, n);
    if (it == live_.end()) return false;
    *kind = it->second.kind;
    return true;
  }

  // clear forgets every allocation and frees those it made (registered
  // host memory stays the program's).
  void clear() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    for (auto &entry : live_)
      if (entry.second.kind != MemoryKind::kRegistered)
        std::free(reinterpret_cast<void *>(entry.first));
    live_.clear();
    in_use_ = 0;
  }

  void info(size_t *free, size_t *total) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    *free = capacity_ - in_use_;
    *total = capacity_;
  }

 private:
  struct Block {
    size_t size;
    MemoryKind kind;
    bool stream_ordered;  // device memory of cudaMallocAsync
  };
  static uintptr_t address(void *p) { return reinterpret_cast<uintptr_t>(p); }

  // The first live allocation that shares a byte with [a, a + n) (n >= 1).
  // Requires the lock.
  std::map<uintptr_t, Block>::const_iterator first_overlap(uintptr_t a,
                                                           size_t n) const {
    auto it = live_.upper_bound(a);
    if (it != live_.begin()) {
      auto before = std::prev(it);
      if (before->first + before->second.size > a) return before;
    }
    if (it != live_.end() && it->first - a < n) return it;
    return live_.end();
  }
  // Registrations of memory the program freed without unregistering it,
  // which the allocator now hands out again. Requires the lock.
  void forget_registered(uintptr_t a, size_t n) {
    for (auto it = first_overlap(a, std::max<size_t>(n, 1));
         it != live_.end() && it->first < a + n;) {
      auto next = std::next(it);
      if (it->second.kind == MemoryKind::kRegistered) live_.erase(it);
      it = next;
    }
  }
  bool overlaps(uintptr_t a, size_t n) const {
    return first_overlap(a, std::max<size_t>(n, 1)) != live_.end();
  }

  mutable std::shared_mutex mutex_;
  const size_t capacity_ = device_capacity();
  size_t in_use_ = 0;                 // device bytes; guarded by mutex_
  std::map<uintptr_t, Block> live_;  // by start; guarded by mutex_
};

Allocations &allocations() {
  static auto *a = new Allocations;
  return *a;
}

// add_or_fail records an allocation; false when it overlaps a registration
// or there is no memory for its record.
bool add_or_fail(void *p, size_t size, MemoryKind kind, bool stream_ordered) {
  try {
    return allocations().add(p, size, kind, stream_ordered);
  } catch (const std::bad_alloc &) {
    return false;
  }
}

}  // namespace

void *allocate(size_t size, MemoryKind kind, bool stream_ordered) {
  const size_t rounded = (size + kAllocationAlignment - 1) /
                         kAllocationAlignment * kAllocationAlignment;
  if (rounded < size) return nullptr;
  // Device memory is counted first: what does not fit is never asked of
  // the host.
  const bool device = kind == MemoryKind::kDevice;
  if (device && !allocations().reserve(size)) return nullptr;
  void *p = std::aligned_alloc(kAllocationAlignment, rounded);
  if (p != nullptr && !add_or_fail(p, size, kind, stream_ordered)) {
    std::free(p);
    p = nullptr;
  }
  if (p == nullptr && device) allocations().unreserve(size);
  return p;
}

cudaError_t release(void *p, MemoryKind kind) {
  if (!allocations().remove(p, kind)) return cudaErrorInvalidValue;
  if (kind != MemoryKind::kRegistered) std::free(p);
  return cudaSuccess;
}

bool stream_ordered(const void *p) { return allocations().stream_ordered(p); }

cudaError_t release_after_queued_work(void *p) {
  if (!allocations().remove(p, MemoryKind::kDevice)) return cudaErrorInvalidValue;
  // Without the memory to note it, the free waits for the device instead.
  if (after_queued_work([p] { std::free(p); }) != cudaSuccess) {
    synchronize_all();
    std::free(p);
  }
  return cudaSuccess;
}

cudaError_t register_host(void *p, size_t size) {
  MemoryKind kind;
  if (allocations().overlapping(reinterpret_cast<uintptr_t>(p), size, &kind))
    return kind == MemoryKind::kDevice ? cudaErrorInvalidValue
                                       : cudaErrorHostMemoryAlreadyRegistered;
  try {
    return allocations().add(p, size, MemoryKind::kRegistered, false)
               ? cudaSuccess
               : cudaErrorHostMemoryAlreadyRegistered;
  } catch (const std::bad_alloc &) {
    return cudaErrorMemoryAllocation;
  }
}

void release_all() { allocations().clear(); }

bool find_allocation(uintptr_t address, size_t n, Range *range) {
  return allocations().find(address, n, range);
}

bool device_accessible(const void *p, size_t n) {
  Range r;
  return n == 0 || find_allocation(reinterpret_cast<uintptr_t>(p), n, &r);
}

bool pinned(const void *p, size_t n) {
  Range r;
  return find_allocation(reinterpret_cast<uintptr_t>(p), n, &r) &&
         r.kind != MemoryKind::kDevice;
}

bool fits_if_known(const void *p, size_t n) {
  Range r;
  const auto a = reinterpret_cast<uintptr_t>(p);
  return !find_allocation(a, 1, &r) || find_allocation(a, n, &r);
}

void memory_info(size_t *free, size_t *total) {
  allocations().info(free, total);
}

void copy_bytes(void *dst, const void *src, size_t count) {
  auto *d = static_cast<char *>(dst);
  const auto *s = static_cast<const char *>(src);
  if (count < kParallelCopyBytes || (d < s + count && s < d + count)) {
    std::memmove(dst, src, count);
    return;
  }
  const size_t slice = (count / std::max(1u, pool_width()) + kPage - 1) / kPage * kPage;
  run_parallel((count + slice - 1) / slice, [=](uint64_t first, uint64_t last) {
    for (uint64_t i = first; i < last; ++i) {
      const size_t at = i * slice;
      std::memcpy(d + at, s + at, std::min(slice, count - at));
    }
  });
}

}  // namespace detail
}  // namespace ornith_emu
