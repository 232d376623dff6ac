// Shared helpers of the GoogleTest programs: hex vectors, a seeded generator
// and the no-device skip, on top of the references in reference.h and the
// device helpers in device.h.
#ifndef ORNITH_TESTS_SUPPORT_H
#define ORNITH_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "device.h"
#include "reference.h"
#include "seeded.h"

namespace test {

}  // namespace test

// EXPECT_LIBRARY_LAST_ERROR checks the calling thread's last error in the
// library's runtime (and clears it). Only the emulated device shares its
// runtime with the test program; a GPU build links a hidden copy of the CUDA
// runtime into the library, whose errors the test cannot read, so there the
// check is left out.
#ifdef ORNITH_EMU_RUNTIME
#define EXPECT_LIBRARY_LAST_ERROR(error) EXPECT_EQ(cudaGetLastError(), error)
#else
#define EXPECT_LIBRARY_LAST_ERROR(error) static_cast<void>(error)
#endif

// Skips the current test, saying why, when no device can run it.
#define REQUIRE_DEVICE()                                        \
  do {                                                          \
    const std::string reason_ = ::test::no_device_reason();     \
    if (!reason_.empty()) GTEST_SKIP() << reason_;              \
  } while (0)

#endif
