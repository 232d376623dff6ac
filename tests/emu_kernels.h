// Small kernels and helpers of the emulated device's own tests, launched
// with ornith_emu::launch (plain C++, not device code of the library, so
// their accesses are not checked). Host build only.
#ifndef ORNITH_TESTS_EMU_KERNELS_H
#define ORNITH_TESTS_EMU_KERNELS_H

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace emu_test {

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sleeps, then stores |value| at |where|.
inline void sleep_then_store(int *where, int value, int ms) {
  sleep_ms(ms);
  *where = value;
}
// Sleeps, then copies *from to *to: a kernel still reading its input.
inline void sleep_then_copy(const int *from, int *to, int ms) {
  sleep_ms(ms);
  *to = *from;
}
inline void set_flag(std::atomic<int> *flag, int value) { flag->store(value); }
inline void slow_set_flag(std::atomic<int> *flag, int value) {
  sleep_ms(50);
  flag->store(value);
}
inline void copy_flag(std::atomic<int> *from, int *to) { *to = from->load(); }
// Waits (up to 5 s) until |flag| is set, then stores whether it was.
inline void wait_for_flag(std::atomic<int> *flag, int *seen) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (flag->load() == 0 && std::chrono::steady_clock::now() < end) sleep_ms(1);
  *seen = flag->load();
}
inline void raise_flag(std::atomic<int> *flag) { flag->store(1); }
inline void copy_int(const int *from, int *to) { *to = *from; }

inline cudaError_t launch_sleep(cudaStream_t s, int *where, int value, int ms) {
  return ornith_emu::launch(sleep_then_store, dim3(1), dim3(1), 0, s, where, value, ms);
}

// A test that leaves the device as it found it: no fault armed, no work
// queued, no error recorded.
class EmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ornith_emu::reset_faults();
    cudaGetLastError();
  }
  void TearDown() override {
    ornith_emu::reset_faults();
    cudaDeviceSynchronize();
    cudaGetLastError();
  }
};

}  // namespace emu_test

#endif
