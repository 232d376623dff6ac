// GpuPath: AES encryption of whole blocks through the device, in ECB or CTR
// mode, from host memory to host memory, on the shared pipeline
// (pipeline/ctr_pipeline.h): pieces of kPiece bytes on its streams, each
// with a pinned host buffer and a device buffer, copies and kernels
// overlapped.
//
// Failures: the constructor and run throw GpuError, whose message names the
// step that failed (a CUDA call, the round keys' upload, a piece that the
// device did not encrypt). The pipeline checks every piece's first block on
// the CPU before handing it on, so a launch the runtime refused, which
// leaves the input in the buffer, is a failure and never output.
#ifndef ORNITH_PROVIDER_GPU_PATH_H
#define ORNITH_PROVIDER_GPU_PATH_H

#include <cstddef>
#include <memory>
#include <stdexcept>

namespace ornith_provider {

struct GpuError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class GpuPath {
 public:
  enum class Mode { kEcb, kCtr };

  // GpuPath keys the device with |key| (16, 24 or 32 bytes) and allocates
  // the streams' buffers. Throws GpuError.
  GpuPath(const unsigned char *key, size_t key_bytes);
  ~GpuPath();
  GpuPath(const GpuPath &) = delete;
  GpuPath &operator=(const GpuPath &) = delete;

  // run encrypts |n| bytes, a whole number of blocks, from |in| to |out|
  // (the same buffer or disjoint ones). In CTR mode |counter| is the counter
  // block of the first block; it is not changed. On GpuError the output of
  // the pieces checked before the failure is written and the rest of |out|
  // is untouched.
  void run(Mode mode, const unsigned char counter[16], const unsigned char *in,
           unsigned char *out, size_t n);

  // device_present says whether the process sees a CUDA device at all; a
  // provider without one runs everything on the CPU.
  static bool device_present();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ornith_provider

#endif
