// The emulated device's runtime: memory, streams, the grid thread pool and
// error reporting. See cuda_runtime.h in this folder for what is emulated.
#include <cuda_runtime.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

ORNITH_EMU_API thread_local uint3 threadIdx;
ORNITH_EMU_API thread_local uint3 blockIdx;
ORNITH_EMU_API thread_local dim3 blockDim;
ORNITH_EMU_API thread_local dim3 gridDim;

namespace {

// Device limits of a compute capability 5.2 part.
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockDimZ = 64;
constexpr unsigned kMaxGridDimX = 0x7fffffffu;
constexpr unsigned kMaxGridDimYZ = 65535;
constexpr size_t kMaxSharedPerBlock = 48 * 1024;
constexpr size_t kAllocationAlignment = 256;
// Copies from this size on are split over several threads.
constexpr size_t kParallelCopyBytes = size_t{64} << 20;

thread_local cudaError_t tl_last_error = cudaSuccess;

// The CPUs this process may run on (its affinity mask, which taskset or a
// container may narrow), at least 1.
unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

cudaError_t report(cudaError_t e) {
  if (e != cudaSuccess) tl_last_error = e;
  return e;
}

// The fault switch (ornith_emu::inject). |g_device_error| is what every call
// that needs the device returns: cudaErrorNoDevice while the device is
// absent, cudaErrorLaunchFailure once an injected kernel fault has run.
std::atomic<int> g_device_error{cudaSuccess};
// Calls left until each counted fault fires (0: disarmed), by Fault value.
std::atomic<unsigned long> g_countdown[5];

cudaError_t device_error() {
  return static_cast<cudaError_t>(g_device_error.load());
}

// Counts one call against |fault|; true for the call that fires it.
bool fires(ornith_emu::Fault fault) {
  auto &left = g_countdown[static_cast<int>(fault)];
  unsigned long n = left.load();
  while (n != 0)
    if (left.compare_exchange_weak(n, n - 1)) return n == 1;
  return false;
}

// One grid being run by the pool: thread blocks are claimed in chunks through
// |next| by any pool thread and by the stream worker that submitted it.
struct Grid {
  dim3 grid, block;
  std::function<void()> run_block;
  uint64_t total = 0, chunk = 1;
  std::atomic<uint64_t> next{0};
  uint64_t finished = 0;  // thread blocks run; guarded by Pool::mutex_
  unsigned workers = 0;   // pool threads inside run_chunk; same guard
  std::condition_variable done;

  bool complete() const { return finished == total && workers == 0; }

  // Runs one chunk; returns the number of thread blocks run (0: none left).
  uint64_t run_chunk() {
    uint64_t first = next.fetch_add(chunk);
    if (first >= total) return 0;
    uint64_t last = std::min(total, first + chunk);
    gridDim = grid;
    blockDim = block;
    for (uint64_t b = first; b < last; ++b) {
      blockIdx = uint3{static_cast<unsigned>(b % grid.x),
                       static_cast<unsigned>(b / grid.x % grid.y),
                       static_cast<unsigned>(b / grid.x / grid.y)};
      run_block();
    }
    return last - first;
  }
};

class Pool {
 public:
  explicit Pool(unsigned n) : width_(n) {
    for (unsigned i = 0; i < n; ++i) std::thread([this] { work(); }).detach();
  }

  // Runs |g| to completion on the pool and the calling thread.
  void run(Grid &g) {
    g.total = uint64_t{g.grid.x} * g.grid.y * g.grid.z;
    g.chunk = std::max<uint64_t>(1, g.total / (uint64_t{width_} * 8));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      grids_.push_back(&g);
    }
    wake_.notify_all();
    while (uint64_t k = g.run_chunk()) finish(g, k);
    std::unique_lock<std::mutex> lock(mutex_);
    grids_.erase(std::remove(grids_.begin(), grids_.end(), &g), grids_.end());
    g.done.wait(lock, [&] { return g.complete(); });
  }

 private:
  void finish(Grid &g, uint64_t k) {
    std::lock_guard<std::mutex> lock(mutex_);
    g.finished += k;
    if (g.complete()) g.done.notify_all();
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !grids_.empty(); });
      Grid *g = grids_.front();
      // Rotate so that concurrent grids share the pool.
      grids_.pop_front();
      grids_.push_back(g);
      ++g->workers;  // keeps |g| alive while this thread works on it
      lock.unlock();
      uint64_t k = g->run_chunk();
      lock.lock();
      --g->workers;
      g->finished += k;
      if (k == 0)
        grids_.erase(std::remove(grids_.begin(), grids_.end(), g), grids_.end());
      if (g->complete()) g->done.notify_all();
    }
  }

  unsigned width_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Grid *> grids_;
};

// A queue of work run in order by its own worker thread.
struct Stream {
  std::deque<std::function<void()>> queue;  // guarded by Device::mutex
  uint64_t enqueued = 0, completed = 0;     // guarded by Device::mutex
  bool destroyed = false;
};

class Device {
 public:
  Device()
      : pool_(std::max(2u, usable_cpus())),
        null_(start(std::make_shared<Stream>())) {}

  std::shared_ptr<Stream> find(cudaStream_t s) {
    if (s == nullptr) return null_;
    auto it = streams_.find(s);
    return it == streams_.end() ? nullptr : it->second;
  }

  cudaStream_t create() {
    auto s = start(std::make_shared<Stream>());
    std::lock_guard<std::mutex> lock(mutex_);
    auto handle = reinterpret_cast<cudaStream_t>(s.get());
    streams_.emplace(handle, std::move(s));
    return handle;
  }

  cudaError_t destroy(cudaStream_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handle ? streams_.find(handle) : streams_.end();
    if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
    it->second->destroyed = true;  // its worker drains the queue, then ends
    streams_.erase(it);
    changed_.notify_all();
    return cudaSuccess;
  }

  // Queues |work| on |handle|. The legacy default stream waits for work
  // queued earlier on every other stream, and they wait for it.
  cudaError_t enqueue(cudaStream_t handle, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = find(handle);
    if (!s) return cudaErrorInvalidResourceHandle;
    std::vector<std::pair<std::shared_ptr<Stream>, uint64_t>> after;
    if (s == null_) {
      for (auto &entry : streams_)
        after.emplace_back(entry.second, entry.second->enqueued);
    } else {
      after.emplace_back(null_, null_->enqueued);
    }
    s->queue.push_back([this, after = std::move(after), work = std::move(work)] {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
          for (auto &a : after)
            if (a.first->completed < a.second) return false;
          return true;
        });
      }
      work();
    });
    ++s->enqueued;
    changed_.notify_all();
    return cudaSuccess;
  }

  // Waits until everything queued so far on |s| (all streams if null) ran.
  void wait(const std::shared_ptr<Stream> &s) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<std::pair<std::shared_ptr<Stream>, uint64_t>> targets;
    if (s) {
      targets.emplace_back(s, s->enqueued);
    } else {
      targets.emplace_back(null_, null_->enqueued);
      for (auto &entry : streams_)
        targets.emplace_back(entry.second, entry.second->enqueued);
    }
    changed_.wait(lock, [&] {
      for (auto &t : targets)
        if (t.first->completed < t.second) return false;
      return true;
    });
  }

  Pool &pool() { return pool_; }
  std::mutex &mutex() { return mutex_; }

 private:
  std::shared_ptr<Stream> start(std::shared_ptr<Stream> s) {
    std::thread([this, s] {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        changed_.wait(lock, [&] { return !s->queue.empty() || s->destroyed; });
        if (s->queue.empty()) return;
        auto work = std::move(s->queue.front());
        s->queue.pop_front();
        lock.unlock();
        work();
        lock.lock();
        ++s->completed;
        changed_.notify_all();
      }
    }).detach();
    return s;
  }

  Pool pool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<Stream> null_;
  std::map<cudaStream_t, std::shared_ptr<Stream>> streams_;
};

// The device lives for the whole process: its worker threads may still be
// parked when static destructors run, so it is never destroyed.
Device &device() {
  static Device *d = new Device;
  return *d;
}

std::mutex g_alloc_mutex;
std::set<void *> &allocations() {
  static auto *a = new std::set<void *>;
  return *a;
}

// memmove, on several threads for large disjoint ranges: a copy into memory
// not touched before is bound by its page faults, which run in parallel.
void copy_bytes(void *dst, const void *src, size_t count) {
  auto *d = static_cast<char *>(dst);
  const auto *s = static_cast<const char *>(src);
  const unsigned threads = usable_cpus();
  if (count < kParallelCopyBytes || threads == 1 || (d < s + count && s < d + count)) {
    std::memmove(dst, src, count);
    return;
  }
  const size_t slice = (count / threads + 4095) / 4096 * 4096;
  std::vector<std::thread> workers;
  for (size_t at = slice; at < count; at += slice)
    workers.emplace_back([=] { std::memcpy(d + at, s + at, std::min(slice, count - at)); });
  std::memcpy(d, s, std::min(slice, count));
  for (auto &w : workers) w.join();
}

bool valid_kind(cudaMemcpyKind kind) {
  return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault;
}

}  // namespace

extern "C" {

cudaError_t cudaMalloc(void **devPtr, size_t size) {
  if (cudaError_t e = device_error()) return report(e);
  if (fires(ornith_emu::Fault::kAllocation)) return report(cudaErrorMemoryAllocation);
  if (devPtr == nullptr) return report(cudaErrorInvalidValue);
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  size_t rounded = (size + kAllocationAlignment - 1) / kAllocationAlignment *
                   kAllocationAlignment;
  if (rounded < size) return report(cudaErrorMemoryAllocation);
  void *p = std::aligned_alloc(kAllocationAlignment, rounded);
  if (p == nullptr) return report(cudaErrorMemoryAllocation);
  std::lock_guard<std::mutex> lock(g_alloc_mutex);
  allocations().insert(p);
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void *devPtr) {
  if (device_error() == cudaErrorNoDevice) return report(cudaErrorNoDevice);
  device().wait(nullptr);
  if (devPtr != nullptr) {
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    if (allocations().erase(devPtr) == 0) return report(cudaErrorInvalidValue);
    std::free(devPtr);
  }
  // After a kernel fault the memory is released all the same.
  return report(device_error());
}

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count,
                       cudaMemcpyKind kind) {
  if (cudaError_t e = device_error()) return report(e);
  if (fires(ornith_emu::Fault::kCopy)) return report(cudaErrorInvalidValue);
  if (!valid_kind(kind)) return report(cudaErrorInvalidMemcpyDirection);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return report(cudaErrorInvalidValue);
  device().wait(nullptr);
  if (cudaError_t e = device_error()) return report(e);
  copy_bytes(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemset(void *devPtr, int value, size_t count) {
  if (cudaError_t e = device_error()) return report(e);
  if (count == 0) return cudaSuccess;
  if (devPtr == nullptr) return report(cudaErrorInvalidValue);
  device().wait(nullptr);
  if (cudaError_t e = device_error()) return report(e);
  std::memset(devPtr, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyToSymbol(const void *symbol, const void *src,
                               size_t count, size_t offset,
                               cudaMemcpyKind kind) {
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice &&
      kind != cudaMemcpyDefault)
    return report(cudaErrorInvalidMemcpyDirection);
  if (symbol == nullptr) return report(cudaErrorInvalidSymbol);
  return cudaMemcpy(static_cast<char *>(const_cast<void *>(symbol)) + offset,
                    src, count, kind);
}

cudaError_t cudaMemcpyFromSymbol(void *dst, const void *symbol, size_t count,
                                 size_t offset, cudaMemcpyKind kind) {
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice &&
      kind != cudaMemcpyDefault)
    return report(cudaErrorInvalidMemcpyDirection);
  if (symbol == nullptr) return report(cudaErrorInvalidSymbol);
  return cudaMemcpy(dst, static_cast<const char *>(symbol) + offset, count,
                    kind);
}

cudaError_t cudaStreamCreate(cudaStream_t *pStream) {
  if (cudaError_t e = device_error()) return report(e);
  if (pStream == nullptr) return report(cudaErrorInvalidValue);
  *pStream = device().create();
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (device_error() == cudaErrorNoDevice) return report(cudaErrorNoDevice);
  if (stream == nullptr) {
    device().wait(nullptr);
    return report(device_error());
  }
  std::shared_ptr<Stream> s;
  {
    std::lock_guard<std::mutex> lock(device().mutex());
    s = device().find(stream);
  }
  if (!s) return report(cudaErrorInvalidResourceHandle);
  device().wait(s);
  return report(device_error());
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (device_error() == cudaErrorNoDevice) return report(cudaErrorNoDevice);
  return report(device().destroy(stream));
}

cudaError_t cudaDeviceSynchronize(void) {
  if (device_error() == cudaErrorNoDevice) return report(cudaErrorNoDevice);
  device().wait(nullptr);
  return report(device_error());
}

cudaError_t cudaGetLastError(void) {
  cudaError_t e = tl_last_error;
  tl_last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError(void) { return tl_last_error; }

const char *cudaGetErrorString(cudaError_t error) {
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
    case cudaErrorNoKernelImageForDevice:
      return "no kernel image is available for execution on the device";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
  }
  return "unrecognized error code";
}

cudaError_t cudaGetDeviceCount(int *count) {
  if (count == nullptr) return report(cudaErrorInvalidValue);
  const bool absent = device_error() == cudaErrorNoDevice;
  *count = absent ? 0 : 1;
  return absent ? report(cudaErrorNoDevice) : cudaSuccess;
}

}  // extern "C"

namespace ornith_emu {

void inject(Fault fault, unsigned long k) {
  if (fault == Fault::kNoDevice) {
    g_device_error = cudaErrorNoDevice;
    return;
  }
  g_countdown[static_cast<int>(fault)] = k;
}

void reset_faults() {
  for (auto &left : g_countdown) left = 0;
  g_device_error = cudaSuccess;
}

cudaError_t enqueue_grid(dim3 grid, dim3 block, size_t sharedBytes,
                         cudaStream_t stream, std::function<void()> run_block) {
  if (cudaError_t e = device_error()) return report(e);
  uint64_t threads = uint64_t{block.x} * block.y * block.z;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > kMaxGridDimX ||
      grid.y > kMaxGridDimYZ || grid.z > kMaxGridDimYZ || threads == 0 ||
      threads > kMaxThreadsPerBlock || block.x > kMaxThreadsPerBlock ||
      block.y > kMaxThreadsPerBlock || block.z > kMaxBlockDimZ ||
      sharedBytes > kMaxSharedPerBlock)
    return report(cudaErrorInvalidConfiguration);
  if (fires(Fault::kLaunch)) return report(cudaErrorNoKernelImageForDevice);
  Device &d = device();
  if (fires(Fault::kKernelFault)) {
    return report(d.enqueue(stream, [] {
      int ok = cudaSuccess;
      g_device_error.compare_exchange_strong(ok, cudaErrorLaunchFailure);
    }));
  }
  auto g = std::make_shared<Grid>();
  g->grid = grid;
  g->block = block;
  g->run_block = std::move(run_block);
  return report(d.enqueue(stream, [&d, g] { d.pool().run(*g); }));
}

}  // namespace ornith_emu
