// The emulated device's fault switch (ornith_emu::inject) and the two gates
// through which every API call meets it: the fault rules of cuda_runtime.h
// are coded here and nowhere else.
#include <atomic>
#include <map>

#include "internal.h"

namespace ornith_emu {
namespace detail {
namespace {

// What every call that needs the device returns: cudaErrorNoDevice while the
// device is absent, the sticky error once a kernel has faulted (injected, or
// a bad memory access), cudaSuccess otherwise.
std::atomic<int> g_device_error{cudaSuccess};

// Calls left until each counted fault fires (0: disarmed). Built once; only
// the counters change afterwards.
std::map<Fault, std::atomic<unsigned long>> &countdowns() {
  static auto *c = [] {
    auto *m = new std::map<Fault, std::atomic<unsigned long>>;
    for (Fault f : {Fault::kAllocation, Fault::kCopy, Fault::kLaunch,
                    Fault::kKernelFault})
      (*m)[f] = 0;
    return m;
  }();
  return *c;
}

}  // namespace

bool device_absent() { return g_device_error.load() == cudaErrorNoDevice; }

cudaError_t needs_device() {
  return static_cast<cudaError_t>(g_device_error.load());
}

cudaError_t waits_for_device(cudaStream_t stream, bool all) {
  if (device_absent()) return cudaErrorNoDevice;
  if (all)
    synchronize_all();
  else if (cudaError_t e = synchronize(stream))
    return e;
  return needs_device();
}

cudaError_t sticky_error() {
  const cudaError_t e = needs_device();
  return e == cudaErrorNoDevice ? cudaSuccess : e;
}

bool fires(Fault fault) {
  auto &left = countdowns().at(fault);
  unsigned long n = left.load();
  while (n != 0)
    if (left.compare_exchange_weak(n, n - 1)) return n == 1;
  return false;
}

void fail_device(cudaError_t error) {
  int ok = cudaSuccess;
  g_device_error.compare_exchange_strong(ok, error);
}

void fault_kernel() { fail_device(cudaErrorLaunchFailure); }

}  // namespace detail

void inject(Fault fault, unsigned long k) {
  if (fault == Fault::kNoDevice)
    detail::g_device_error = cudaErrorNoDevice;
  else
    detail::countdowns().at(fault) = k;
}

void reset_faults() {
  for (auto &entry : detail::countdowns()) entry.second = 0;
  detail::g_device_error = cudaSuccess;
}

}  // namespace ornith_emu
