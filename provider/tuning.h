// The provider's tuning numbers, in one place.
#ifndef ORNITH_PROVIDER_TUNING_H
#define ORNITH_PROVIDER_TUNING_H

#include <cstddef>

#include "modes.h"

namespace ornith_provider {

// Updates of at least this many bytes go through the device, smaller ones
// run on the CPU. Overridden by the configuration's gpu_threshold and by a
// context's "gpu-threshold" parameter. Measured on the emulated device with
// provider_threshold_bench (docs/provider.md): the smallest size at which
// the CPU path takes as long as the device path's fixed cost of an update.
constexpr size_t kDefaultGpuThreshold = size_t{16} << 20;

// The bytes each of the pipeline's streams carries at a time (whole
// blocks): a context that has used the device holds the pipeline's
// streams times this of pinned and of device memory. Sanitizer builds set
// ORNITH_PROVIDER_PIECE_BYTES (provider/CMakeLists.txt) to a small piece:
// their emulated device moves a few MB/s, and the tests then cross the
// same piece boundaries with little data.
#ifdef ORNITH_PROVIDER_PIECE_BYTES
constexpr size_t kPiece = ORNITH_PROVIDER_PIECE_BYTES;
#else
constexpr size_t kPiece = size_t{4} << 20;
#endif

static_assert(kPiece % ornith::kBlockBytes == 0, "pieces are whole blocks");

}  // namespace ornith_provider

#endif
