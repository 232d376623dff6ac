// GpuPath (gpu_path.h) on the shared pipeline, memory to memory.
#include "gpu_path.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>

#include "ctr_pipeline.h"

namespace ornith_provider {

// Runs the shared pipeline from one memory buffer to another. The constructor builds the State
// that owns the pipeline; run then feeds it through a source that copies from |in| and a sink that
// copies to |out|, each with its own offset. Standard exceptions from either step leave as
// GpuError.
struct GpuPath::State {
  State(const unsigned char *key, size_t key_bytes, ornith::Kernel kernel, size_t piece)
      : pipeline(key, key_bytes, CtrPipeline::kStreams * piece, kernel) {}
  CtrPipeline pipeline;
};

GpuPath::GpuPath(const unsigned char *key, size_t key_bytes, ornith::Kernel kernel, size_t piece) {
  try {
    state_.reset(new State(key, key_bytes, kernel, piece));
  } catch (const std::exception &e) {  // PipelineError, or a kernel not built
    throw GpuError(e.what());
  }
}

GpuPath::~GpuPath() = default;

void GpuPath::run(ornith::Mode mode, const unsigned char counter[16], const unsigned char *in,
                  unsigned char *out, size_t n) {
  size_t read = 0, written = 0;
  // In place the sink writes only bytes that the source has already read.
  const CtrPipeline::Source source = [&](unsigned char *buf, size_t max) {
    // With n = 100 and max = 64, successive calls give 64, 36 and then 0 bytes.
    const size_t k = std::min(max, n - read);
    std::memcpy(buf, in + read, k);
    read += k;
    return k;
  };
  const CtrPipeline::Sink sink = [&](const unsigned char *buf, size_t k) {
    std::memcpy(out + written, buf, k);
    written += k;
  };
  try {
    state_->pipeline.run(mode, counter, source, sink);
  } catch (const std::exception &e) {
    // |written| tells the caller how many bytes of |out| the sink had filled before the failure.
    throw GpuError(e.what(), written);
  }
  if (written != n) throw GpuError("the device returned fewer bytes than it was given", written);
}

bool GpuPath::device_present(std::string *name) {
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || count <= 0) return false;
  cudaDeviceProp prop;
  // Device 0 gives the name. If its properties cannot be read, |*name| stays as it was and the
  // device still counts as present.
  if (cudaGetDeviceProperties(&prop, 0) == cudaSuccess) *name = prop.name;
  return true;
}

}  // namespace ornith_provider
