// CtrPipeline: AES in ECB or CTR mode through the device in pieces, for data
// of any size that stays on the host (a file, a stream, a large buffer).
// Each of kStreams non-blocking streams owns a pinned host buffer and a
// device buffer of one piece; while one stream's piece is copied in,
// encrypted and copied back, the caller's Source and Sink fill and drain the
// others', so device memory bounds the piece, never the data.
//
// Every failure throws PipelineError, a std::runtime_error whose message
// names the step that failed ("copying the piece at byte 0 to the device:
// invalid argument (error 1)"); PipelineNoDevice, a PipelineError, when
// there is no usable CUDA device at all. A fault of the device itself (a
// kernel that failed), which whichever call comes next meets, is named as
// such: "GPU failure: the device failed while encrypting the pieces up to
// byte N: ...", N the end of the pieces queued by then. No result is passed on unchecked:
// the first block of every piece is compared with OpenSSL's AES on the CPU,
// so a launch the library's runtime refused (which a program cannot see on
// a GPU build) is reported, never written out as if encrypted.
//
// This header needs neither a CUDA nor an OpenSSL header. One thread at a
// time uses an object.
#ifndef ORNITH_PIPELINE_CTR_PIPELINE_H
#define ORNITH_PIPELINE_CTR_PIPELINE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "modes.h"

// PipelineError: a failed step of CtrPipeline; what() names it.
class PipelineError : public std::runtime_error {
 public:
  explicit PipelineError(const std::string &what) : std::runtime_error(what) {}
};

// PipelineNoDevice: no CUDA device to run on (none, or no usable driver);
// what() starts with "no CUDA device".
class PipelineNoDevice : public PipelineError {
 public:
  explicit PipelineNoDevice(const std::string &what) : PipelineError(what) {}
};

class CtrPipeline {
 public:
  using Mode = ornith::Mode;
  using Kernel = ornith::Kernel;
  // Streams in flight, and the largest piece each takes at a time.
  static constexpr unsigned kStreams = 3;
  static constexpr size_t kMaxPiece = size_t{64} << 20;

  // CtrPipeline keys the device with |key| (16, 24 or 32 bytes: AES-128,
  // -192, -256; std::invalid_argument otherwise) for |kernel|, and allocates
  // the streams'
  // buffers: |device_memory| bytes at most for the pieces, or with 0 half
  // the free device memory, at most kStreams x kMaxPiece. Throws
  // PipelineNoDevice without a device, PipelineError naming the step for
  // any other failure (a failed allocation or upload of the round keys
  // included, found by reading them back), or for too little device memory
  // for kStreams pieces of one block. The object keeps no pointer to |key|.
  CtrPipeline(const unsigned char *key, size_t key_bytes, size_t device_memory,
              Kernel kernel = ornith::kDefaultKernel);
  // ~CtrPipeline waits for the streams, overwrites the device and host round
  // keys and releases everything it allocated.
  ~CtrPipeline();
  CtrPipeline(const CtrPipeline &) = delete;
  CtrPipeline &operator=(const CtrPipeline &) = delete;

  // piece is the bytes per piece, a whole number of blocks.
  size_t piece() const;
  // kernel is the kernel the pieces run on.
  Kernel kernel() const;

  // Source fills up to |n| bytes into |buf| and returns how many; fewer than
  // |n| only at the end of the data. Sink takes |n| bytes of output, in
  // order. Either may throw; run then waits for the pieces in flight and
  // passes the exception on.
  using Source = std::function<size_t(unsigned char *buf, size_t n)>;
  using Sink = std::function<void(const unsigned char *buf, size_t n)>;

  // run encrypts everything |in| gives and hands it to |out|, piece by
  // piece in order, and returns the bytes processed. CTR: |counter| is the
  // counter block of the first byte (16 bytes, advanced as one big-endian
  // number modulo 2^128, never modified); a final partial block is handled.
  // A null |counter| in CTR throws std::invalid_argument. ECB: |counter| is
  // ignored (may be null) and the data must be whole blocks, or
  // PipelineError. Throws PipelineError naming the failed step;
  // after a throw the object may run again.
  unsigned long run(Mode mode, const unsigned char *counter, const Source &in, const Sink &out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // ORNITH_PIPELINE_CTR_PIPELINE_H
