// GpuPath: the device strategy. AES encryption of whole blocks through the
// device, in ECB or CTR mode, from host memory to host memory, on the shared
// pipeline (pipeline/ctr_pipeline.h) with the kernel chosen: pieces of
// kPiece bytes on its streams, each with a pinned host buffer and a device
// buffer, copies and kernels overlapped.
//
// Failures: the constructor and run throw GpuError, whose message names the
// step that failed (a CUDA call, the round keys' upload, a piece that the
// device did not encrypt, a kernel this build does not have) and whose
// done() is the bytes written before it. The pipeline checks every piece's
// first block on the CPU before handing it on, so a launch the runtime
// refused, which leaves the input in the buffer, is a failure and never
// output; the input of the bytes not written is left as it was, in place
// too, so that the caller can redo them.
#ifndef ORNITH_PROVIDER_GPU_PATH_H
#define ORNITH_PROVIDER_GPU_PATH_H

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "modes.h"

namespace ornith_provider {

class GpuError : public std::runtime_error {
 public:
  explicit GpuError(const std::string &what, size_t done = 0) : std::runtime_error(what), done_(done) {}
  size_t done() const { return done_; }

 private:
  size_t done_;
};

class GpuPath {
 public:
  // GpuPath keys the device with |key| (16, 24 or 32 bytes) for |kernel| and
  // allocates the streams' buffers, |piece| bytes each. Throws GpuError.
  GpuPath(const unsigned char *key, size_t key_bytes, ornith::Kernel kernel, size_t piece);
  ~GpuPath();
  GpuPath(const GpuPath &) = delete;
  GpuPath &operator=(const GpuPath &) = delete;

  // run encrypts |n| bytes, a whole number of blocks, from |in| to |out|
  // (the same buffer or disjoint ones). In CTR mode |counter| is the counter
  // block of the first block; it is not changed. On GpuError the output of
  // the pieces checked before the failure (done() bytes) is written and the
  // rest of |out| is untouched.
  void run(ornith::Mode mode, const unsigned char counter[16], const unsigned char *in,
           unsigned char *out, size_t n);

  // device_present says whether the process sees a CUDA device at all, and
  // gives its name; a provider without one runs everything on the CPU.
  static bool device_present(std::string *name);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ornith_provider

#endif
