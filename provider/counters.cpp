// Counters (counters.h).
#include "counters.h"

namespace ornith_provider {

// Adds up counts over live and freed contexts. enlist links a context's tally into a list, retire
// folds its counts into retired_ and unlinks it, and total adds retired_ to a walk of the list.
// The shared mutex_ makes total see a tally either in the list or in retired_, never in both.
const char *const kCountNames[kCounts] = {
    "device-bytes",         "device-calls",   "cpu-bytes",         "cpu-calls",
    "cpu-below-threshold",  "cpu-ecb-decrypt", "cpu-no-device",    "cpu-after-fork",
    "cpu-after-failure",    "device-failures",
};

void Counters::enlist(Tally *t) {
  std::lock_guard<std::mutex> lock(mutex_);
  t->prev = nullptr;
  t->next = live_;
  if (live_) live_->prev = t;
  live_ = t;
}

void Counters::retire(Tally *t) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int c = 0; c < kCounts; ++c) retired_[c].fetch_add(t->n[c].load(std::memory_order_relaxed));
  retired_[kCpuBytes].fetch_add(t->small.bytes());
  retired_[kBelowThreshold].fetch_add(t->small.calls());
  if (t->prev) t->prev->next = t->next; else live_ = t->next;
  if (t->next) t->next->prev = t->prev;
  t->prev = t->next = nullptr;
}

uint64_t Counters::total(Count c) const {
  // Summed before the lock is taken: each inner total locks mutex_ itself, and one thread cannot
  // lock a std::mutex twice.
  if (c == kCpuCalls) {
    uint64_t sum = 0;
    for (int r = kFirstReason; r <= kLastReason; ++r) sum += total(static_cast<Count>(r));
    return sum;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t sum = retired_[c].load(std::memory_order_relaxed);
  for (const Tally *t = live_; t; t = t->next) {
    sum += t->n[c].load(std::memory_order_relaxed);
    if (c == kCpuBytes) sum += t->small.bytes();
    if (c == kBelowThreshold) sum += t->small.calls();
  }
  return sum;
}

}  // namespace ornith_provider
