// The emulated device's pool of CPU threads: it runs the thread blocks of
// grids and the slices of large copies.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "internal.h"

namespace ornith_emu {
namespace detail {
namespace {

// The chunks a call is cut into per pool thread, so that threads that
// finish early take more.
constexpr uint64_t kChunksPerThread = 8;

// One run_parallel call: its chunks are claimed through |next| by any pool
// thread and by the calling thread.
struct Job {
  const std::function<void(uint64_t, uint64_t)> *part;
  uint64_t total, chunk;
  std::atomic<uint64_t> next{0};
  uint64_t finished = 0;  // items run; guarded by Pool::mutex_
  unsigned workers = 0;   // pool threads inside run_chunk; same guard
  std::condition_variable done;

  bool complete() const { return finished == total && workers == 0; }

  // Runs one chunk; returns the number of items run (0: none left).
  uint64_t run_chunk() {
    const uint64_t first = next.fetch_add(chunk);
    if (first >= total) return 0;
    const uint64_t last = std::min(total, first + chunk);
    (*part)(first, last);
    return last - first;
  }
};

class Pool {
 public:
  explicit Pool(unsigned n) : wanted_(n) { start(); }

  // start starts the threads still missing; false when the system gives no
  // more (a thread or memory limit), the threads started so far kept.
  bool start() {
    if (full_.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      while (width_ < wanted_) {
        std::thread([this] { work(); }).detach();
        ++width_;
      }
    } catch (const std::system_error &) {
      return false;
    }
    full_.store(true, std::memory_order_release);
    return true;
  }

  unsigned width() const { return wanted_; }

  // run: one chunk, or no pool thread, or no memory to list the job: the
  // calling thread runs it all, without a hand-off.
  void run(uint64_t total, const std::function<void(uint64_t, uint64_t)> &part) {
    Job job;
    job.part = &part;
    job.total = total;
    job.chunk = std::max<uint64_t>(1, total / (uint64_t{wanted_} * kChunksPerThread));
    if (job.chunk >= total) return part(0, total);
    std::unique_lock<std::mutex> lock(mutex_);
    if (width_ == 0) {
      lock.unlock();
      return part(0, total);
    }
    try {
      jobs_.push_back(&job);
    } catch (const std::bad_alloc &) {
      lock.unlock();
      return part(0, total);
    }
    wake_.notify_all();
    while (uint64_t k = claim_and_run(job, lock)) finish(job, k);
    forget(job);
    job.done.wait(lock, [&] { return job.complete(); });
  }

 private:
  // Runs a chunk of |job| with the lock released. Requires the lock.
  static uint64_t claim_and_run(Job &job, std::unique_lock<std::mutex> &lock) {
    lock.unlock();
    const uint64_t k = job.run_chunk();
    lock.lock();
    return k;
  }

  // Counts |k| items of |job| as run. Requires the lock.
  static void finish(Job &job, uint64_t k) {
    job.finished += k;
    if (job.complete()) job.done.notify_all();
  }

  // Takes |job| off the list: it has no chunks left. Requires the lock.
  void forget(Job &job) {
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), &job), jobs_.end());
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job *job = jobs_.front();
      // Rotate so that concurrent jobs share the pool (in place: nothing
      // to allocate on a device thread).
      std::rotate(jobs_.begin(), jobs_.begin() + 1, jobs_.end());
      ++job->workers;  // keeps |job| alive while this thread works on it
      const uint64_t k = claim_and_run(*job, lock);
      --job->workers;
      if (k == 0) forget(*job);
      finish(*job, k);
    }
  }

  const unsigned wanted_;  // the pool's width
  unsigned width_ = 0;     // the threads started; guarded by mutex_
  std::atomic<bool> full_{false};  // width_ == wanted_
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job *> jobs_;  // guarded by mutex_
};

// Never destroyed: its threads may still be parked when static destructors
// run.
Pool &pool() {
  static Pool *p = new Pool(std::max(2u, usable_cpus()));
  return *p;
}

}  // namespace

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void run_parallel(uint64_t total,
                  const std::function<void(uint64_t, uint64_t)> &part) {
  pool().run(total, part);
}

unsigned pool_width() { return pool().width(); }

bool pool_ready() {
  try {
    return pool().start();
  } catch (const std::bad_alloc &) {
    return false;
  }
}

}  // namespace detail
}  // namespace ornith_emu
