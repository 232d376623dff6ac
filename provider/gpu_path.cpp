#include "gpu_path.h"

#include <cuda_runtime.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "ornith/cpu/ctr.h"
#include "ornith/gpu/aes.h"
#include "tuning.h"

namespace ornith_provider {
namespace {

void check_cuda(cudaError_t e, const char *what) {
  if (e != cudaSuccess)
    throw GpuError(std::string(what) + ": " + cudaGetErrorString(e) + " (CUDA error " +
                   std::to_string(static_cast<int>(e)) + ")");
}

const char *ecb_name(size_t key_bytes) {
  return key_bytes == 16 ? "AES-128-ECB" : key_bytes == 24 ? "AES-192-ECB" : "AES-256-ECB";
}

// One stream's share: a pinned staging buffer (input, then output), a
// device buffer, the piece's counter block in pinned memory (the kernel
// reads it) and the event that marks the piece done.
struct Slot {
  cudaStream_t stream = nullptr;
  cudaEvent_t done = nullptr;
  unsigned char *host = nullptr, *device = nullptr, *counter = nullptr;
  size_t bytes = 0;   // of the piece in flight; 0: none
  size_t offset = 0;  // its place in the run
  unsigned char first_in[kBlock];
};

}  // namespace

struct GpuPath::State {
  State(const unsigned char *key, size_t key_bytes)
      : aes(key, static_cast<unsigned>(key_bytes)) {}
  ~State() {
    cudaDeviceSynchronize();
    for (Slot &s : slots) {
      cudaFree(s.device);
      cudaFreeHost(s.counter);
      cudaFreeHost(s.host);
      if (s.done) cudaEventDestroy(s.done);
      if (s.stream) cudaStreamDestroy(s.stream);
    }
    EVP_CIPHER_CTX_free(check);
    EVP_CIPHER_free(cipher);
  }

  AES aes;
  Slot slots[kStreams];
  // The CPU's AES for the check of each piece's first block.
  EVP_CIPHER *cipher = nullptr;
  EVP_CIPHER_CTX *check = nullptr;
  Mode mode = Mode::kCtr;
  unsigned char counter[kBlock];
  const unsigned char *in = nullptr;
  unsigned char *out = nullptr;

  void start(Slot &s, size_t offset, size_t n) {
    std::memcpy(s.host, in + offset, n);
    std::memcpy(s.first_in, s.host, kBlock);
    s.bytes = n;
    s.offset = offset;
    check_cuda(cudaMemcpyAsync(s.device, s.host, n, cudaMemcpyHostToDevice, s.stream),
               "copy to the device");
    if (mode == Mode::kCtr) {
      std::memcpy(s.counter, counter, kBlock);
      ctr128_inc_by(s.counter, kBlock, offset / kBlock);
      aes.encrypt_ctr(s.counter, s.device, s.device, n / kBlock, s.stream);
    } else {
      aes.encrypt_ecb(s.device, s.device, n / kBlock, s.stream);
    }
    check_cuda(cudaMemcpyAsync(s.host, s.device, n, cudaMemcpyDeviceToHost, s.stream),
               "copy from the device");
    check_cuda(cudaEventRecord(s.done, s.stream), "event record");
  }

  void finish(Slot &s) {
    if (s.bytes == 0) return;
    const size_t n = s.bytes;
    s.bytes = 0;
    check_cuda(cudaEventSynchronize(s.done), "encryption on the device");
    verify(s);
    std::memcpy(out + s.offset, s.host, n);
  }

  // The piece's first block against the CPU: a refused launch leaves the
  // input in the buffer, which must never pass as output.
  void verify(const Slot &s) {
    unsigned char block[kBlock], expected[kBlock];
    if (mode == Mode::kCtr) {
      std::memcpy(block, counter, kBlock);
      ctr128_inc_by(block, kBlock, s.offset / kBlock);
    } else {
      std::memcpy(block, s.first_in, kBlock);
    }
    int len = 0;
    if (!EVP_EncryptUpdate(check, expected, &len, block, kBlock) || len != kBlock)
      throw GpuError("the CPU check of a piece failed");
    if (mode == Mode::kCtr)
      for (size_t i = 0; i < kBlock; ++i) expected[i] ^= s.first_in[i];
    if (std::memcmp(expected, s.host, kBlock) != 0)
      throw GpuError("the device did not encrypt the piece at byte " + std::to_string(s.offset) +
                     " (a failed launch?)");
  }
};

GpuPath::GpuPath(const unsigned char *key, size_t key_bytes) {
  int count = 0;
  check_cuda(cudaGetDeviceCount(&count), "device count");
  state_.reset(new State(key, key_bytes));
  State &st = *state_;
  if (!st.aes.deviceRoundKeys) throw GpuError("round keys: the device allocation failed");
  for (Slot &s : st.slots) {
    check_cuda(cudaStreamCreateWithFlags(&s.stream, cudaStreamNonBlocking), "stream");
    check_cuda(cudaEventCreateWithFlags(&s.done, cudaEventDisableTiming), "event");
    check_cuda(cudaMallocHost(&s.host, kPiece), "pinned host buffer");
    check_cuda(cudaMallocHost(&s.counter, kBlock), "pinned counter block");
    check_cuda(cudaMalloc(&s.device, kPiece), "device buffer");
  }
  st.cipher = EVP_CIPHER_fetch(nullptr, ecb_name(key_bytes), "provider=default");
  st.check = EVP_CIPHER_CTX_new();
  if (!st.cipher || !st.check || !EVP_EncryptInit_ex2(st.check, st.cipher, key, nullptr, nullptr) ||
      !EVP_CIPHER_CTX_set_padding(st.check, 0))
    throw GpuError("the CPU check's cipher is not available");
}

GpuPath::~GpuPath() = default;

void GpuPath::run(Mode mode, const unsigned char counter[16], const unsigned char *in,
                  unsigned char *out, size_t n) {
  State &st = *state_;
  st.mode = mode;
  if (mode == Mode::kCtr) std::memcpy(st.counter, counter, kBlock);
  st.in = in;
  st.out = out;
  unsigned k = 0;  // slots take pieces in turn
  try {
    for (size_t offset = 0; offset < n; offset += kPiece, k = (k + 1) % kStreams) {
      Slot &s = st.slots[k];
      st.finish(s);  // the slot's previous piece, before its buffer is reused
      st.start(s, offset, std::min(kPiece, n - offset));
    }
    for (unsigned j = 0; j < kStreams; ++j) st.finish(st.slots[(k + j) % kStreams]);
  } catch (...) {
    // Nothing of the failed run stays in flight or in the slots.
    cudaDeviceSynchronize();
    for (Slot &s : st.slots) s.bytes = 0;
    throw;
  }
}

bool GpuPath::device_present() {
  int count = 0;
  return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

}  // namespace ornith_provider
