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
  kCpuCalls,       // calls that ran on the CPU alone (the sum of the reasons):
  kBelowThreshold, //   smaller than the GPU threshold
  kEcbDecrypt,     //   ECB decryption (the device only encrypts)
  kNoDevice,       //   no usable CUDA device in the process
  kAfterFork,      //   the process forked after using the device
  kAfterFailure,   //   the device failed earlier (or in this call: redone)
  kDeviceFailures, // device failures seen (each redone on the CPU or an error)
  kCounts
};
// The reasons of kCpuCalls, which a call counts alone.
constexpr Count kFirstReason = kBelowThreshold, kLastReason = kAfterFailure;

// kCountNames: the provider parameters, by Count.
extern const char *const kCountNames[kCounts];

// SmallTally: the two counts of a small update on the CPU, which a context
// makes just before the default provider's AES code runs. Those stores
// must not share the page offset (address bits 0 to 11) of that code's
// stack frame: the processor then takes the frame's loads for loads of the
// stored data and stalls them (measured: up to 7% of a 64-byte AES-CTR
// update, depending on where the heap put the context). So the counts have
// two places, half a page apart, and each update counts in the one at
// least 1 KiB of page offset away from its stack.
struct SmallTally {
  static constexpr uintptr_t kPage = 4096;
  struct Slot {
    std::atomic<uint64_t> bytes{0}, calls{0};
    char pad[kPage / 2 - 2 * sizeof(std::atomic<uint64_t>)];
  };
  Slot slot[2];

  void add(uint64_t bytes) {
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uintptr_t d = reinterpret_cast<uintptr_t>(&slot[0]) - here + kPage / 4;
    Slot &s = slot[((d / (kPage / 2)) & 1) ^ 1];
    s.bytes.store(s.bytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    s.calls.store(s.calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  uint64_t bytes() const { return slot[0].bytes.load(std::memory_order_relaxed) + slot[1].bytes.load(std::memory_order_relaxed); }
  uint64_t calls() const { return slot[0].calls.load(std::memory_order_relaxed) + slot[1].calls.load(std::memory_order_relaxed); }
};

struct Tally {
  std::atomic<uint64_t> n[kCounts] = {};
  SmallTally small;  // CPU bytes and below-threshold calls of small updates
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
  // total is the count so far, live contexts included (kCpuCalls: the sum
  // of the reasons).
  uint64_t total(Count c) const;

 private:
  mutable std::mutex mutex_;
  Tally *live_ = nullptr;
  std::atomic<uint64_t> retired_[kCounts] = {};
};

}  // namespace ornith_provider

#endif
