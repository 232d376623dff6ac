// CtrPipeline (ctr_pipeline.h): pieces through kStreams streams, each step
// checked and named in its error.
#include "ctr_pipeline.h"

#include <cuda_runtime.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "device_cipher.h"
#include "ornith/cpu/ctr.h"

namespace {

constexpr size_t kBlock = ornith::kBlockBytes;
// Without a limit from the caller: at most this share of the free device
// memory.
constexpr double kDeviceShare = 0.5;
static_assert(CtrPipeline::kMaxPiece % kBlock == 0, "pieces are whole blocks");

std::string cuda_text(cudaError_t e) {
  return std::string(cudaGetErrorString(e)) + " (error " + std::to_string(static_cast<int>(e)) + ")";
}

void check_cuda(cudaError_t e, const std::string &step) {
  if (e != cudaSuccess) throw PipelineError("GPU failure: " + step + ": " + cuda_text(e));
}

std::string at_byte(size_t offset) { return "the piece at byte " + std::to_string(offset); }

// A fault of the device itself (a kernel that failed) is sticky: every call
// after it returns it, whichever piece's call that is, and nothing tells
// which piece's kernel faulted.
bool is_device_fault(cudaError_t e) {
  return e == cudaErrorLaunchFailure || e == cudaErrorIllegalAddress || e == cudaErrorMisalignedAddress;
}

// The device, or PipelineNoDevice: none, or a driver too old or absent.
void need_device() {
  int count = 0;
  const cudaError_t e = cudaGetDeviceCount(&count);
  if (e == cudaErrorNoDevice || e == cudaErrorInsufficientDriver || (e == cudaSuccess && count == 0))
    throw PipelineNoDevice("no CUDA device: " + cuda_text(e == cudaSuccess ? cudaErrorNoDevice : e));
  check_cuda(e, "finding the CUDA devices");
}

// The piece size: the device memory allowed, shared by the streams, in
// whole blocks, at most kMaxPiece.
size_t piece_size(size_t allowed) {
  if (allowed == 0) {
    size_t free = 0, total = 0;
    check_cuda(cudaMemGetInfo(&free, &total), "asking for the free device memory");
    allowed = std::min(static_cast<size_t>(free * kDeviceShare),
                       CtrPipeline::kStreams * CtrPipeline::kMaxPiece);
  }
  const size_t piece = std::min(allowed / CtrPipeline::kStreams / kBlock * kBlock, CtrPipeline::kMaxPiece);
  if (piece == 0)
    throw PipelineError("too little device memory for " + std::to_string(CtrPipeline::kStreams) +
                        " pieces of a block: " + std::to_string(allowed) + " bytes");
  return piece;
}

}  // namespace

// One stream's share: a pinned buffer (input, then output, of one piece), a
// device buffer, the piece's counter block in pinned memory and its copy in
// device memory (which the kernel reads: pinned memory is not device memory
// on every runtime) and the event that marks the piece done.
struct Slot {
  cudaStream_t stream = nullptr;
  unsigned char *host = nullptr, *device = nullptr, *counter = nullptr, *device_counter = nullptr;
  cudaEvent_t done = nullptr;
  size_t bytes = 0;            // of the piece in flight; 0: none
  size_t offset = 0;           // its place in the data
  unsigned char first_in[kBlock];  // its first input block, for verify
};

struct CtrPipeline::Impl {
  Impl(size_t key_bytes, Kernel kernel) : key_bytes(key_bytes), kernel(kernel) {}
  ~Impl();
  void setup(const unsigned char *key, size_t device_memory);
  void start(Slot &s, Mode mode, size_t offset, size_t n);
  void finish(Slot &s, Mode mode, const Sink &out);
  void verify(const Slot &s, Mode mode);
  void drain();
  void check(cudaError_t e, const std::string &step) const;

  size_t key_bytes;
  Kernel kernel;
  std::unique_ptr<ornith::DeviceCipher> device;  // the key on the device, with its kernel
  size_t piece = 0;
  Slot slots[kStreams];
  EVP_CIPHER *cipher = nullptr;
  EVP_CIPHER_CTX *ctx = nullptr;
  unsigned char iv[kBlock] = {};
  size_t queued = 0;  // the end of the pieces whose kernels are queued in this run
};

// check throws PipelineError naming |step| for a failed call; a fault of
// the device is named as what it is: a failure of one of the kernels
// queued so far, whichever call met it.
void CtrPipeline::Impl::check(cudaError_t e, const std::string &step) const {
  if (is_device_fault(e))
    throw PipelineError("GPU failure: the device failed while encrypting the pieces up to byte " +
                        std::to_string(queued) + ": " + cuda_text(e));
  check_cuda(e, step);
}

// setup allocates the streams' buffers, streams and events, and the check
// on the CPU; what it got is released by the destructor even when it fails
// part way.
void CtrPipeline::Impl::setup(const unsigned char *key, size_t device_memory) {
  std::string why;
  device = ornith::DeviceCipher::make(kernel, key, key_bytes, &why);
  if (!device) throw PipelineError("GPU failure: " + why);
  piece = piece_size(device_memory);
  for (Slot &s : slots) {
    check_cuda(cudaStreamCreateWithFlags(&s.stream, cudaStreamNonBlocking), "creating a stream");
    check_cuda(cudaEventCreateWithFlags(&s.done, cudaEventDisableTiming), "creating an event");
    check_cuda(cudaMallocHost(&s.host, piece), "allocating a pinned host buffer of " + std::to_string(piece) + " bytes");
    check_cuda(cudaMallocHost(&s.counter, kBlock), "allocating a pinned counter block");
    check_cuda(cudaMalloc(&s.device, piece), "allocating a device buffer of " + std::to_string(piece) + " bytes");
    check_cuda(cudaMalloc(&s.device_counter, kBlock), "allocating a device counter block");
  }
  const char *name = key_bytes == 16 ? "AES-128-ECB" : key_bytes == 24 ? "AES-192-ECB" : "AES-256-ECB";
  cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  ctx = EVP_CIPHER_CTX_new();
  if (!cipher || !ctx || !EVP_EncryptInit_ex2(ctx, cipher, key, nullptr, nullptr) ||
      !EVP_CIPHER_CTX_set_padding(ctx, 0))
    throw PipelineError(std::string("setting up OpenSSL's ") + name + " for the check on the CPU");
}

CtrPipeline::Impl::~Impl() {
  for (Slot &s : slots)
    if (s.stream) cudaStreamSynchronize(s.stream);
  for (Slot &s : slots) {
    cudaFree(s.device_counter);
    cudaFree(s.device);
    cudaFreeHost(s.counter);
    cudaFreeHost(s.host);
    if (s.done) cudaEventDestroy(s.done);
    if (s.stream) cudaStreamDestroy(s.stream);
  }
  EVP_CIPHER_CTX_free(ctx);  // wipes its key schedule
  EVP_CIPHER_free(cipher);
  // ~DeviceCipher wipes the schedule on the device and the host.
}

// Queues a piece of |n| bytes at |offset|: copy in, encrypt in place (whole
// blocks: a final partial block is encrypted whole and cut), copy back, mark
// done.
void CtrPipeline::Impl::start(Slot &s, Mode mode, size_t offset, size_t n) {
  const size_t blocks = (n + kBlock - 1) / kBlock;
  std::memcpy(s.first_in, s.host, std::min(n, kBlock));
  s.bytes = n;
  s.offset = offset;
  check(cudaMemcpyAsync(s.device, s.host, blocks * kBlock, cudaMemcpyHostToDevice, s.stream),
        "copying " + at_byte(offset) + " to the device");
  // A refused launch leaves its error with the runtime that refused it:
  // ours on the emulated device and the GPU model, the library's own on a
  // GPU build, where verify finds it.
  cudaGetLastError();
  if (mode == Mode::kCtr) {
    std::memcpy(s.counter, iv, kBlock);
    ctr128_inc_by(s.counter, kBlock, offset / kBlock);
    check(cudaMemcpyAsync(s.device_counter, s.counter, kBlock, cudaMemcpyHostToDevice, s.stream),
          "copying the counter block of " + at_byte(offset) + " to the device");
  }
  device->encrypt(mode, s.device_counter, s.device, s.device, blocks, s.stream);
  queued = offset + n;
  check(cudaGetLastError(), "launching the kernel for " + at_byte(offset));
  check(cudaMemcpyAsync(s.host, s.device, blocks * kBlock, cudaMemcpyDeviceToHost, s.stream),
        "copying " + at_byte(offset) + " from the device");
  check(cudaEventRecord(s.done, s.stream), "recording the end of " + at_byte(offset));
}

// Waits for the slot's piece, checks it and hands it on.
void CtrPipeline::Impl::finish(Slot &s, Mode mode, const Sink &out) {
  if (s.bytes == 0) return;
  check(cudaEventSynchronize(s.done), "encrypting " + at_byte(s.offset) + " on the device");
  verify(s, mode);
  const size_t n = s.bytes;
  s.bytes = 0;
  out(s.host, n);
}

// The piece's first block against OpenSSL: a launch the runtime refused
// would leave the input there.
void CtrPipeline::Impl::verify(const Slot &s, Mode mode) {
  unsigned char block[kBlock], expected[kBlock];
  if (mode == Mode::kCtr) {
    std::memcpy(block, iv, kBlock);
    ctr128_inc_by(block, kBlock, s.offset / kBlock);
  } else {
    std::memcpy(block, s.first_in, kBlock);
  }
  int len = 0;
  if (!EVP_EncryptUpdate(ctx, expected, &len, block, kBlock) || len != static_cast<int>(kBlock))
    throw PipelineError("checking " + at_byte(s.offset) + " on the CPU: OpenSSL's AES failed");
  const size_t n = std::min(kBlock, s.bytes);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char want = mode == Mode::kCtr ? s.first_in[i] ^ expected[i] : expected[i];
    if (want != s.host[i])
      throw PipelineError("GPU failure: encrypting " + at_byte(s.offset) +
                          " on the device: its first block is not AES's output");
  }
}

// Waits for every piece in flight and forgets it: after a failure, before
// the buffers are used again or freed.
void CtrPipeline::Impl::drain() {
  for (Slot &s : slots) {
    cudaStreamSynchronize(s.stream);
    s.bytes = 0;
  }
}

CtrPipeline::CtrPipeline(const unsigned char *key, size_t key_bytes, size_t device_memory,
                         Kernel kernel) {
  if (key_bytes != 16 && key_bytes != 24 && key_bytes != 32)
    throw std::invalid_argument("CtrPipeline: an AES key has 16, 24 or 32 bytes, not " +
                                std::to_string(key_bytes));
  need_device();
  impl_.reset(new Impl(key_bytes, kernel));
  impl_->setup(key, device_memory);
}

CtrPipeline::~CtrPipeline() = default;

size_t CtrPipeline::piece() const { return impl_->piece; }

CtrPipeline::Kernel CtrPipeline::kernel() const { return impl_->kernel; }

unsigned long CtrPipeline::run(Mode mode, const unsigned char *counter, const Source &in, const Sink &out) {
  Impl &p = *impl_;
  if (mode == Mode::kCtr) {
    if (counter == nullptr) throw std::invalid_argument("CtrPipeline::run: CTR needs a counter block");
    std::memcpy(p.iv, counter, kBlock);
  }
  p.queued = 0;
  unsigned long total = 0;
  try {
    unsigned k = 0;  // the slot of the next piece; slots take pieces in turn
    for (;; k = (k + 1) % kStreams) {
      Slot &s = p.slots[k];
      p.finish(s, mode, out);  // the slot's previous piece, in data order
      const size_t n = in(s.host, p.piece);
      if (n == 0) break;
      if (n > p.piece) throw PipelineError("the source gave more bytes than asked for");
      if (mode == Mode::kEcb && n % kBlock != 0)
        throw PipelineError("ECB data must be whole blocks of 16 bytes; it ends " +
                            std::to_string(n % kBlock) + " bytes into one");
      p.start(s, mode, total, n);
      total += n;
      if (n < p.piece) {
        k = (k + 1) % kStreams;
        break;
      }
    }
    // The pieces still in flight, oldest first.
    for (unsigned j = 0; j < kStreams; ++j) p.finish(p.slots[(k + j) % kStreams], mode, out);
  } catch (...) {
    p.drain();
    throw;
  }
  return total;
}
