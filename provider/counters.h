// Counters: what the provider did, as its gettable parameters give it
// (provider.cpp): bytes and calls on the device and on the CPU, the reasons
// for the CPU's calls, device failures.
//
// A context counts into its own Tally, which only the thread using the
// context writes (EVP's rule: one thread at a time per context), so a count
// is a plain load and store, no locked instruction on the update path. The
// provider keeps the live contexts' tallies in a list and adds up the list
// and the freed contexts' counts when asked.
#ifndef ORNITH_PROVIDER_COUNTERS_H
#define ORNITH_PROVIDER_COUNTERS_H

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ornith_provider {

// Count: one counter, its parameter's name in kCountNames.
enum Count : int {
  kDeviceBytes,
  kDeviceCalls,    // calls (update, final, EVP_Cipher) that used the device
  kCpuBytes,
  kCpuCalls,       // calls that ran on the CPU alone, each with a reason:
  kBelowThreshold, //   smaller than the GPU threshold
  kEcbDecrypt,     //   ECB decryption (the device only encrypts)
  kNoDevice,       //   no usable CUDA device in the process
  kAfterFork,      //   the process forked after using the device
  kAfterFailure,   //   the device failed earlier (or in this call: redone)
  kDeviceFailures, // device failures seen (each redone on the CPU or an error)
  kCounts
};

// kCountNames: the provider parameters, by Count.
extern const char *const kCountNames[kCounts];

struct Tally {
  std::atomic<uint64_t> n[kCounts] = {};
  Tally *prev = nullptr, *next = nullptr;  // the provider's list of live tallies

  // add: for the owning thread only.
  void add(Count c, uint64_t k) { n[c].store(n[c].load(std::memory_order_relaxed) + k, std::memory_order_relaxed); }
};

class Counters {
 public:
  // enlist / retire a context's tally: retire adds its counts to the
  // freed contexts' total.
  void enlist(Tally *t);
  void retire(Tally *t);
  // add counts |k| from any thread (events outside a context).
  void add(Count c, uint64_t k) { retired_[c].fetch_add(k, std::memory_order_relaxed); }
  // total is the count so far, live contexts included.
  uint64_t total(Count c) const;

 private:
  mutable std::mutex mutex_;
  Tally *live_ = nullptr;
  std::atomic<uint64_t> retired_[kCounts] = {};
};

}  // namespace ornith_provider

#endif
