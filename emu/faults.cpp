// The emulated device's fault switch (ornith_emu::inject, and its setting
// from the environment, ORNITH_EMU_FAULT) and the two gates through which
// every API call meets it: the fault rules of cuda_runtime.h are coded here
// and nowhere else.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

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

// The variable that arms a counted fault for a whole process, so that
// programs need no test code of their own: KIND:K, KIND one of the names
// below and K a decimal number from 1 (the K-th such call fails).
constexpr const char *kFaultVariable = "ORNITH_EMU_FAULT";
constexpr struct {
  const char *name;
  Fault fault;
} kFaultNames[] = {{"alloc", Fault::kAllocation},
                   {"copy", Fault::kCopy},
                   {"launch", Fault::kLaunch},
                   {"kernel", Fault::kKernelFault}};

// parse_fault reads |text| as KIND:K, strictly: nothing before, between or
// after, no sign, and K within unsigned long; false if it is not one.
bool parse_fault(const char *text, Fault *fault, unsigned long *k) {
  const char *colon = std::strchr(text, ':');
  if (colon == nullptr) return false;
  const std::string kind(text, colon);
  const char *digits = colon + 1;
  if (*digits == 0 || std::strspn(digits, "0123456789") != std::strlen(digits)) return false;
  errno = 0;
  char *end = nullptr;
  *k = std::strtoul(digits, &end, 10);
  if (errno != 0 || *end != 0 || *k == 0) return false;
  for (const auto &entry : kFaultNames)
    if (kind == entry.name) {
      *fault = entry.fault;
      return true;
    }
  return false;
}

// Set once at load from ORNITH_EMU_FAULT: cudaErrorInitializationError for a
// malformed value, which no reset clears (the process has to be started
// again with a good one), cudaSuccess otherwise.
cudaError_t g_environment_error = cudaSuccess;

// arm_from_environment arms the fault that ORNITH_EMU_FAULT names, or says
// on stderr why its value is malformed and fails the device for good.
bool arm_from_environment() {
  const char *value = std::getenv(kFaultVariable);
  if (value == nullptr) return false;
  Fault fault;
  unsigned long k = 0;
  if (!parse_fault(value, &fault, &k)) {
    std::fprintf(stderr,
                 "ornith_emu: %s='%s' is malformed: it takes KIND:K, KIND one of alloc, copy, "
                 "launch, kernel and K a decimal number from 1; every CUDA call fails with "
                 "cudaErrorInitializationError\n",
                 kFaultVariable, value);
    g_environment_error = cudaErrorInitializationError;
    return false;
  }
  countdowns().at(fault) = k;
  return true;
}

const bool g_armed_from_environment = arm_from_environment();

}  // namespace

cudaError_t environment_error() {
  return g_environment_error != cudaSuccess ? g_environment_error : devices_error();
}

bool device_absent() { return g_device_error.load() == cudaErrorNoDevice || visible_devices() == 0; }

cudaError_t needs_device() {
  if (cudaError_t e = environment_error()) return e;
  if (visible_devices() == 0) return cudaErrorNoDevice;
  return static_cast<cudaError_t>(g_device_error.load());
}

cudaError_t waits_for_device(cudaStream_t stream, bool all) {
  if (cudaError_t e = environment_error()) return e;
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
