// Device: the CUDA device as one provider instance sees it: whether there
// is one (asked once, at the first call that could use it), its name,
// whether it failed, and the known-answer test of each kernel on it.
//
// Fork: a process that has made a CUDA call cannot use CUDA in a child it
// forks (the child's calls hang or fail). The first CUDA call of the
// provider marks the process (mark_cuda_used); a pthread_atfork handler
// then marks every child, and its children, as forked after use
// (forked_after_use), and the provider makes no CUDA call there again:
// the work goes to the CPU, and device objects made before the fork are
// left alone, never freed (abandon).
#ifndef ORNITH_PROVIDER_DEVICE_H
#define ORNITH_PROVIDER_DEVICE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "modes.h"

namespace ornith_provider {

// watch_forks installs the fork handler, once per process (or module load).
void watch_forks();
// mark_cuda_used: called before the provider's first CUDA call.
void mark_cuda_used();
// forked_after_use: whether this process is a child (at any depth) of one
// that used CUDA through the provider.
bool forked_after_use();

// abandon drops a device object without running its destructor when the
// process forked after using the device (its CUDA calls would not return);
// otherwise destroys it.
template <typename T>
void abandon(std::unique_ptr<T> &p) {
  if (forked_after_use())
    (void)p.release();
  else
    p.reset();
}

class Device {
 public:
  // present says whether the process sees a CUDA device, asked once (in a
  // child forked after use: false, without asking).
  bool present();
  // name is the device's name, or "" without one; it lives as long as the
  // object.
  const char *name();
  // failed: whether a failure turned the device off for this instance.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // fail records a failure's text and, with |turn_off|, turns the device
  // off for this instance.
  void fail(const std::string &why, bool turn_off);
  std::string last_failure() const;
  // Known-answer state of each kernel on this device: 0 not run, 1 passed,
  // -1 failed (what failed in test_failure, under test_mutex). The first
  // device call with a kernel runs its test.
  std::atomic<int> tested[2] = {};
  std::string test_failure[2];
  std::mutex test_mutex;

 private:
  std::once_flag once_;
  bool present_ = false;
  std::string name_;
  std::atomic<bool> failed_{false};
  mutable std::mutex failure_mutex_;
  std::string failure_;
};

// kernel_index: the index of |k| in Device::tested.
inline int kernel_index(ornith::Kernel k) { return k == ornith::Kernel::kBitsliced ? 0 : 1; }

}  // namespace ornith_provider

#endif
