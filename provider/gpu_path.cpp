// GpuPath (gpu_path.h) on the shared pipeline, memory to memory.
#include "gpu_path.h"

#include <cuda_runtime.h>

#include <cstring>

#include "ctr_pipeline.h"
#include "tuning.h"

namespace ornith_provider {

// Adapts contiguous host buffers to the pipeline's callbacks: run supplies a source that copies
// input and a sink that appends results, and pipeline errors leave as GpuError.
struct GpuPath::State {
  State(const unsigned char *key, size_t key_bytes)
      : pipeline(key, key_bytes, CtrPipeline::kStreams * kPiece) {}
  CtrPipeline pipeline;
};

GpuPath::GpuPath(const unsigned char *key, size_t key_bytes) {
  try {
    state_.reset(new State(key, key_bytes));
  } catch (const PipelineError &e) {
    throw GpuError(e.what());
  }
}

// Defined here because unique_ptr needs the complete State to delete it.
GpuPath::~GpuPath() = default;

void GpuPath::run(Mode mode, const unsigned char counter[16], const unsigned char *in,
                  unsigned char *out, size_t n) {
  size_t read = 0, written = 0;
  // In place the sink writes only bytes that the source has already read.
  const CtrPipeline::Source source = [&](unsigned char *buf, size_t max) {
    // With n = 48 and max = 32, successive calls give 32, 16, then 0.
    const size_t k = std::min(max, n - read);
    std::memcpy(buf, in + read, k);
    read += k;
    return k;
  };
  const CtrPipeline::Sink sink = [&](const unsigned char *buf, size_t k) {
    // The sink gets no offset, so pieces must arrive in input order.
    std::memcpy(out + written, buf, k);
    written += k;
  };
  try {
    state_->pipeline.run(mode == Mode::kCtr ? CtrPipeline::Mode::kCtr : CtrPipeline::Mode::kEcb,
                         counter, source, sink);
  } catch (const PipelineError &e) {
    throw GpuError(e.what());
  }
  // Catches a run that ended short without throwing; bytes already written stay in out.
  if (written != n) throw GpuError("the device returned fewer bytes than it was given");
}

bool GpuPath::device_present() {
  int count = 0;
  // A failed query counts as no device, not as an error.
  return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

}  // namespace ornith_provider
