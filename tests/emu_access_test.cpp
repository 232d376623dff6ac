// The emulated device faults where a GPU of compute capability 5.2 does: the
// library's kernels on memory a kernel cannot use (null, pageable host
// memory, freed memory, past an allocation's end) or at misaligned
// addresses end with the sticky error of a GPU's context, write nothing
// outside their buffers and leave the process running; on pinned host
// memory and on device memory they stay exact. Host build only: it reads
// the emulated device's memory as the host memory it is.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ornith/gpu/aes.h"
#include "ornith/gpu/ctr_gpu.h"
#include "support.h"

namespace {

using test::Bytes;

constexpr size_t kBlock = 16;
constexpr unsigned long kBlocks = 600;  // two thread blocks, the second partial
constexpr size_t kBytes = kBlocks * kBlock;
constexpr unsigned char kPattern = 0x5A;

// Where a buffer of a case lives.
enum class Where {
  kDevice,   // cudaMalloc
  kPinned,   // cudaMallocHost
  kMapped,   // cudaHostAlloc(cudaHostAllocMapped)
  kMalloc,   // pageable: the heap
  kStack,    // pageable: the test's stack
  kStatic,   // pageable: the program's static data
  kFreed,    // cudaMalloc, then cudaFree
  kNull,
};

unsigned char g_static[kBytes + 64];

// A buffer of |bytes| filled with kPattern, |offset| bytes into its memory.
// Its contents are read as host memory, which the emulated device's memory
// is, so that they can be read after a fault too.
class Buffer {
 public:
  Buffer(Where where, size_t bytes, size_t offset = 0)
      : where_(where), bytes_(bytes + offset), offset_(offset) {
    switch (where) {
      case Where::kDevice:
      case Where::kFreed: EXPECT_EQ(cudaMalloc(&base_, bytes_), cudaSuccess); break;
      case Where::kPinned: EXPECT_EQ(cudaMallocHost(&base_, bytes_), cudaSuccess); break;
      case Where::kMapped:
        EXPECT_EQ(cudaHostAlloc(&base_, bytes_, cudaHostAllocMapped), cudaSuccess);
        break;
      case Where::kMalloc: base_ = std::malloc(bytes_); break;
      case Where::kStack: base_ = stack_; break;
      case Where::kStatic: base_ = g_static; break;
      case Where::kNull: break;
    }
    if (base_ != nullptr) std::memset(base_, kPattern, bytes_);
    if (where == Where::kDevice)  // the slack too
      std::memset(static_cast<char *>(base_) + bytes_, kPattern, (256 - bytes_ % 256) % 256);
  }
  // free_if_freed releases a kFreed buffer's memory: called after every
  // other allocation of a case, so that none of them can reuse it.
  void free_if_freed() {
    if (where_ == Where::kFreed) {
      EXPECT_EQ(cudaFree(base_), cudaSuccess);
    }
  }
  ~Buffer() {
    switch (where_) {
      case Where::kDevice: cudaFree(base_); break;
      case Where::kPinned:
      case Where::kMapped: cudaFreeHost(base_); break;
      case Where::kMalloc: std::free(base_); break;
      default: break;
    }
  }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;

  unsigned char *get() const {
    return where_ == Where::kNull ? nullptr : static_cast<unsigned char *>(base_) + offset_;
  }
  void fill(const Bytes &data) { std::memcpy(get(), data.data(), data.size()); }
  // Every byte of the memory, the offset included, and for device memory
  // the slack up to the emulated device's allocation granularity.
  Bytes all() const {
    if (base_ == nullptr || where_ == Where::kFreed) return {};
    const auto *p = static_cast<const unsigned char *>(base_);
    const size_t n = where_ == Where::kDevice ? (bytes_ + 255) / 256 * 256 : bytes_;
    return Bytes(p, p + n);
  }
  Bytes data(size_t n) const { return Bytes(get(), get() + n); }

 private:
  Where where_;
  size_t bytes_, offset_;
  void *base_ = nullptr;
  alignas(16) unsigned char stack_[kBytes + 64];
};

// The calls after a fault report it, the next synchronising one and every
// one after it, and no more work runs: |in| and |out| are buffers allocated
// before it for a valid launch.
void expect_sticky(cudaError_t error, const AES &aes, const Buffer &in,
                   const Buffer &out) {
  EXPECT_EQ(cudaDeviceSynchronize(), error) << "again";
  EXPECT_EQ(cudaGetLastError(), error);
  void *p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), error);
  cudaStream_t s = nullptr;
  EXPECT_EQ(cudaStreamCreate(&s), error);
  char host[16] = {};
  EXPECT_EQ(cudaMemcpy(host, host, sizeof host, cudaMemcpyHostToHost), error);
  EXPECT_EQ(cudaStreamSynchronize(nullptr), error);
  // A valid launch after the fault does nothing.
  aes.encrypt_ecb(in.get(), out.get(), kBlocks, nullptr);
  EXPECT_EQ(cudaDeviceSynchronize(), error);
  EXPECT_EQ(out.data(kBytes), Bytes(kBytes, kPattern)) << "work ran after the fault";
  cudaGetLastError();
}

struct Placement {
  Where where;
  size_t offset;  // bytes past an aligned start
  size_t bytes;   // the buffer's size
};
constexpr Placement kGood = {Where::kDevice, 0, kBytes};

struct FaultCase {
  const char *name;
  bool ctr;
  Placement in, out, counter;
  bool in_place;
  cudaError_t error;
};

// Each is a fault on a GPU of the reference target.
const FaultCase kFaultCases[] = {
    {"ECB input on the heap", false, {Where::kMalloc, 0, kBytes}, kGood, kGood, false,
     cudaErrorIllegalAddress},
    {"ECB output on the stack", false, kGood, {Where::kStack, 0, kBytes}, kGood, false,
     cudaErrorIllegalAddress},
    {"ECB output in static data", false, kGood, {Where::kStatic, 0, kBytes}, kGood, false,
     cudaErrorIllegalAddress},
    {"ECB null input and output", false, {Where::kNull, 0, 0}, {Where::kNull, 0, 0}, kGood,
     false, cudaErrorIllegalAddress},
    {"ECB input freed", false, {Where::kFreed, 0, kBytes}, kGood, kGood, false,
     cudaErrorIllegalAddress},
    {"ECB input a device pointer plus 1", false, {Where::kDevice, 1, kBytes}, kGood, kGood,
     false, cudaErrorMisalignedAddress},
    {"ECB output a device pointer plus 2", false, kGood, {Where::kDevice, 2, kBytes}, kGood,
     false, cudaErrorMisalignedAddress},
    {"ECB input one block short", false, {Where::kDevice, 0, kBytes - kBlock}, kGood, kGood,
     false, cudaErrorIllegalAddress},
    {"ECB output 4 bytes short", false, kGood, {Where::kDevice, 0, kBytes - 4}, kGood, false,
     cudaErrorIllegalAddress},
    {"CTR counter block on the heap", true, kGood, kGood, {Where::kMalloc, 0, kBlock}, false,
     cudaErrorIllegalAddress},
    {"CTR counter block in static data", true, kGood, kGood, {Where::kStatic, 0, kBlock},
     false, cudaErrorIllegalAddress},
    {"CTR counter block null", true, kGood, kGood, {Where::kNull, 0, 0}, false,
     cudaErrorIllegalAddress},
    {"CTR counter block 8 bytes short", true, kGood, kGood, {Where::kDevice, 0, 8}, false,
     cudaErrorIllegalAddress},
    {"CTR in place on the heap", true, {Where::kMalloc, 0, kBytes}, {}, kGood, true,
     cudaErrorIllegalAddress},
    {"CTR input on the stack", true, {Where::kStack, 0, kBytes}, kGood, kGood, false,
     cudaErrorIllegalAddress},
    {"CTR output a device pointer plus 1", true, kGood, {Where::kDevice, 1, kBytes}, kGood,
     false, cudaErrorMisalignedAddress},
};

class EmuAccess : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ORNITH_EMU_ACCESS_CHECKS
    GTEST_SKIP() << "this build does not check device code's accesses "
                    "(ORNITH_EMU_ACCESS_CHECKS is off: a sanitizer build or not GCC)";
#endif
    ornith_emu::reset_faults();
    cudaGetLastError();
  }
  void TearDown() override {
    ornith_emu::reset_faults();
    cudaGetLastError();
  }
};

TEST_F(EmuAccess, BadAccessesFaultStickyAndWriteNothing) {
  const Bytes key(32, 7);
  for (const FaultCase &c : kFaultCases) {
    SCOPED_TRACE(c.name);
    AES aes(key.data(), 32);
    Buffer in(c.in.where, c.in.bytes, c.in.offset);
    std::unique_ptr<Buffer> out_buffer;
    if (!c.in_place) out_buffer.reset(new Buffer(c.out.where, c.out.bytes, c.out.offset));
    Buffer counter(c.counter.where, c.counter.bytes, c.counter.offset);
    unsigned char *out = c.in_place ? in.get() : out_buffer->get();
    const Bytes in_before = in.all(), counter_before = counter.all();
    const Bytes out_before = c.in_place ? Bytes() : out_buffer->all();
    const Buffer probe_in(Where::kPinned, kBytes), probe_out(Where::kDevice, kBytes);
    in.free_if_freed();
    if (c.ctr)
      aes.encrypt_ctr(counter.get(), in.get(), out, kBlocks, nullptr);
    else
      aes.encrypt_ecb(in.get(), out, kBlocks, nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), c.error);
    expect_sticky(c.error, aes, probe_in, probe_out);
    EXPECT_EQ(in.all(), in_before) << "the input changed";
    EXPECT_EQ(counter.all(), counter_before) << "the counter block changed";
    // Nothing reaches memory a GPU could not write: a bad output keeps every
    // byte, and any output keeps the bytes past its end.
    if (!c.in_place) {
      const Bytes after = out_buffer->all();
      if (c.out.where != Where::kDevice || c.out.offset != 0)
        EXPECT_EQ(after, out_before) << "the output changed";
      else
        EXPECT_EQ(Bytes(after.begin() + c.out.bytes, after.end()),
                  Bytes(out_before.begin() + c.out.bytes, out_before.end()))
            << "bytes past the output's end changed";
    }
    ornith_emu::reset_faults();
    cudaGetLastError();
  }
}

// A grid small enough to run on the calling thread (the caller of
// cudaDeviceSynchronize runs queued work) faults on the caller's stack as a
// worker would: only the kernel's own frames are its local memory.
TEST_F(EmuAccess, AGridRunByItsCallerFaultsOnTheCallersStack) {
  const Bytes key(16, 5);
  AES aes(key.data(), 16);
  Buffer in(Where::kStack, kBlock), out(Where::kDevice, kBlock);
  aes.encrypt_ecb(in.get(), out.get(), 1, nullptr);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  ornith_emu::reset_faults();
  cudaGetLastError();
}

// The one-shot function reports the fault by its result and leaves the
// sticky error; the round keys it allocated are released all the same.
TEST_F(EmuAccess, OneShotOnPageableMemoryReturnsZero) {
  const Bytes key(16, 3);
  Buffer data(Where::kMalloc, kBytes), counter(Where::kDevice, kBlock);
  size_t free_before = 0, free_after = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_before, &total), cudaSuccess);
  EXPECT_EQ(ctr_encrypt_gpu(key.data(), counter.get(), data.get(), kBytes, data.get()), 0);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_EQ(data.data(kBytes), Bytes(kBytes, kPattern));
  ornith_emu::reset_faults();
  ASSERT_EQ(cudaMemGetInfo(&free_after, &total), cudaSuccess);
  EXPECT_EQ(free_after, free_before) << "the round keys were not released";
}

// Work queued behind a faulting kernel on its stream does not run: a GPU's
// context runs nothing more after the fault.
TEST_F(EmuAccess, WorkQueuedBehindAFaultDoesNotRun) {
  const Bytes key(16, 5);
  AES aes(key.data(), 16);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  Buffer in(Where::kPinned, kBytes), out(Where::kPinned, kBytes), dev(Where::kDevice, kBytes),
      copy(Where::kPinned, kBytes);
  in.fill(Bytes(kBytes, 1));
  aes.encrypt_ecb(nullptr, dev.get(), kBlocks, s);
  // Each is accepted, or refused if the fault came first; none runs.
  aes.encrypt_ecb(in.get(), out.get(), kBlocks, s);
  cudaMemsetAsync(dev.get(), 0, kBytes, s);
  cudaMemcpyAsync(copy.get(), in.get(), kBytes, cudaMemcpyHostToHost, s);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorIllegalAddress);
  EXPECT_EQ(out.data(kBytes), Bytes(kBytes, kPattern)) << "a kernel ran";
  EXPECT_EQ(dev.data(kBytes), Bytes(kBytes, kPattern)) << "a memset ran";
  EXPECT_EQ(copy.data(kBytes), Bytes(kBytes, kPattern)) << "a copy ran";
  ornith_emu::reset_faults();
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// A key object whose device round keys were freed under it faults too.
TEST_F(EmuAccess, FreedRoundKeysFault) {
  const Bytes key(16, 1);
  AES aes(key.data(), 16);
  Buffer in(Where::kDevice, kBytes), out(Where::kDevice, kBytes);
  ASSERT_EQ(cudaFree(aes.deviceRoundKeys), cudaSuccess);  // after the last allocation
  aes.encrypt_ecb(in.get(), out.get(), kBlocks, nullptr);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_EQ(out.data(kBytes), Bytes(kBytes, kPattern));
  aes.deviceRoundKeys = nullptr;  // already released
}

// Pinned host memory is usable by kernels, as under unified addressing; a
// counter block needs no alignment. The results are OpenSSL's, with the
// checks on or off.
TEST(EmuValid, PinnedMemoryAndAnyCounterAlignmentStayExact) {
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  const struct {
    const char *name;
    Where data;
    size_t counter_offset;
  } cases[] = {{"cudaMallocHost", Where::kPinned, 0},
               {"cudaHostAlloc, counter at +3", Where::kMapped, 3},
               {"device memory, counter at +1", Where::kDevice, 1},
               {"device memory, counter at +15", Where::kDevice, 15}};
  for (const auto &c : cases) {
    for (size_t key_bytes : {16, 24, 32}) {
      SCOPED_TRACE(std::string(c.name) + ", key bytes " + std::to_string(key_bytes));
      const Bytes key = test::random_bytes(rng, key_bytes);
      const Bytes plain = test::random_bytes(rng, kBytes);
      const Bytes iv = test::random_bytes(rng, kBlock);
      AES aes(key.data(), static_cast<unsigned>(key_bytes));
      Buffer in(c.data, kBytes), ecb(c.data, kBytes), ctr(c.data, kBytes),
          counter(c.data, kBlock, c.counter_offset);
      in.fill(plain);
      counter.fill(iv);
      aes.encrypt_ecb(in.get(), ecb.get(), kBlocks, nullptr);
      aes.encrypt_ctr(counter.get(), in.get(), ctr.get(), kBlocks, nullptr);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      EXPECT_EQ(ecb.data(kBytes), test::evp(test::evp_name(key_bytes, false), key, {}, plain));
      EXPECT_EQ(ctr.data(kBytes), test::evp(test::evp_name(key_bytes, true), key, iv, plain));
    }
  }
}

}  // namespace
