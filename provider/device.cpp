// Device and the fork watch (device.h).
#include "device.h"

#include <pthread.h>

#include "gpu_path.h"

namespace ornith_provider {
namespace {

// Keeps two process-wide flags and the state of each Device. g_cuda_used is set just before the
// device query, and the fork handler, run in the child, turns it into g_forked, which later forks
// inherit with the memory.
std::atomic<bool> g_cuda_used{false}, g_forked{false};

void on_fork_child() {
  if (g_cuda_used.load()) g_forked.store(true);
}

}  // namespace

void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, on_fork_child); });
}

void mark_cuda_used() { g_cuda_used.store(true); }

bool forked_after_use() { return g_forked.load(std::memory_order_relaxed); }

bool Device::present() {
  // Tested before call_once, so a forked child cannot wait on a once_ that another thread was
  // running at the fork.
  if (forked_after_use()) return false;
  std::call_once(once_, [this] {
    mark_cuda_used();
    present_ = GpuPath::device_present(&name_);
  });
  return present_;
}

const char *Device::name() { return present() ? name_.c_str() : ""; }

void Device::fail(const std::string &why, bool turn_off) {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  failure_ = why;
  if (turn_off) failed_.store(true);
}

std::string Device::last_failure() const {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  return failure_;
}

}  // namespace ornith_provider
