// The emulated device's memory and copies: device, pinned and registered
// memory, the device's size, copies and memsets (their kinds, ranges and
// errors, symbols, large copies) and which of them return before they are
// done, the stream-ordered allocator and what a pointer's attributes say.
// Host build only.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emu_kernels.h"

namespace {

using ornith_emu::Fault;
using Bytes = std::vector<unsigned char>;
using namespace emu_test;

// Both tests that use this variable fill it first with std::memset, so neither depends on what the
// other left in it. The host can write it directly here because the device is emulated in the same
// process. Its 64 bytes bound the offsets below: an offset of 32 with 32 bytes ends exactly at its
// end.
__device__ unsigned char g_symbol[64];

// Builds |n| bytes that show misplaced data. 131 is odd, so 256 consecutive bytes within a
// 4096-byte block all differ, and the (i >> 12) term raises the values by one from one block to
// the next, so a copy shifted by a single block is noticed as well. With salt 7, bytes 0, 1 and 2
// are 7, 138 and 13 (269 mod 256), and byte 4096 is 8 where byte 0 was 7. Different salts tell two
// buffers apart.
Bytes pattern(std::size_t n, unsigned salt) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<unsigned char>((i * 131 + (i >> 12) + salt) & 0xff);
  return out;
}

// Stricter than EmuTest: a test under this fixture fails if it ends with an error still recorded.
// Reading the last error also resets it, so a test that provokes one must call cudaGetLastError
// before it returns. Armed faults are not reset here, so tests that inject one belong under
// EmuTest.
class EmuCalls : public ::testing::Test {
 protected:
  void SetUp() override { cudaGetLastError(); }
  void TearDown() override { EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "an error left over"; }
};

TEST_F(EmuCalls, SymbolCopiesRoundTripAtAnOffset) {
  std::memset(g_symbol, 0x11, sizeof g_symbol);
  const Bytes in = pattern(16, 7);
  // The last argument is the byte offset into the symbol: the 16 bytes land at 8 to 23, and the
  // 0x11 fill must survive on both sides of them.
  ASSERT_EQ(cudaMemcpyToSymbol(g_symbol, in.data(), in.size(), 8), cudaSuccess);
  Bytes back(16);
  ASSERT_EQ(cudaMemcpyFromSymbol(back.data(), g_symbol, back.size(), 8), cudaSuccess);
  EXPECT_EQ(back, in);
  // This copy names neither offset nor kind, so it relies on their defaults to read the symbol
  // from its start. It is also kept as the reference for the first 32 bytes, which the second half
  // of the test must leave alone.
  Bytes whole(sizeof g_symbol);
  ASSERT_EQ(cudaMemcpyFromSymbol(whole.data(), g_symbol, whole.size()), cudaSuccess);
  for (std::size_t i = 0; i < whole.size(); ++i)
    EXPECT_EQ(whole[i], i >= 8 && i < 24 ? in[i - 8] : 0x11) << i;

  // From and to device memory, and with cudaMemcpyDefault.
  unsigned char *d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 32), cudaSuccess);
  const Bytes other = pattern(32, 99);
  ASSERT_EQ(cudaMemcpy(d, other.data(), 32, cudaMemcpyHostToDevice), cudaSuccess);
  // Fills the symbol's upper half, bytes 32 to 63, from device memory. The next call then
  // overwrites d with the lower half, so d no longer holds |other|, and the later match against it
  // must come from the symbol itself.
  ASSERT_EQ(cudaMemcpyToSymbol(g_symbol, d, 32, 32, cudaMemcpyDeviceToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(d, g_symbol, 32, 0, cudaMemcpyDefault), cudaSuccess);
  Bytes got(64);
  ASSERT_EQ(cudaMemcpy(got.data(), d, 32, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(got.data() + 32, g_symbol, 32, 32, cudaMemcpyDefault),
            cudaSuccess);
  // The lower half went through d and the upper half came straight from the symbol, so one buffer
  // checks both paths: bytes 0 to 31 are unchanged since |whole| was read, and bytes 32 to 63 are
  // |other|.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 32), Bytes(whole.begin(), whole.begin() + 32));
  EXPECT_EQ(Bytes(got.begin() + 32, got.end()), other);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// The four ways to copy 8 bytes between |host| and the symbol, or no symbol.
cudaError_t to_symbol(unsigned char *host, cudaMemcpyKind kind) {
  // These helpers share one signature, so the table in the next test can hold them as plain
  // function pointers and vary the kind alone.
  return cudaMemcpyToSymbol(g_symbol, host, 8, 0, kind);
}
cudaError_t from_symbol(unsigned char *host, cudaMemcpyKind kind) {
  return cudaMemcpyFromSymbol(host, g_symbol, 8, 0, kind);
}
cudaError_t to_no_symbol(unsigned char *host, cudaMemcpyKind kind) {
  // The cast gives the null a pointer type. The table pairs this call with a valid direction,
  // which leaves the missing symbol as the one thing to refuse.
  return cudaMemcpyToSymbol(static_cast<const void *>(nullptr), host, 8, 0, kind);
}
cudaError_t from_no_symbol(unsigned char *host, cudaMemcpyKind kind) {
  return cudaMemcpyFromSymbol(host, static_cast<const void *>(nullptr), 8, 0, kind);
}

TEST_F(EmuCalls, SymbolCopiesRefuseOtherDirectionsAndNoSymbol) {
  std::memset(g_symbol, 0x22, sizeof g_symbol);
  unsigned char host[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The defined kinds run from 0 (host to host) to 4 (default), so 7 names none of them.
  const auto none = static_cast<cudaMemcpyKind>(7);
  const struct {
    const char *name;
    cudaError_t (*copy)(unsigned char *, cudaMemcpyKind);
    cudaMemcpyKind kind;
    cudaError_t error;
  } cases[] = {
      {"to, host to host", to_symbol, cudaMemcpyHostToHost, cudaErrorInvalidMemcpyDirection},
      {"to, device to host", to_symbol, cudaMemcpyDeviceToHost, cudaErrorInvalidMemcpyDirection},
      {"to, no kind", to_symbol, none, cudaErrorInvalidMemcpyDirection},
      {"from, host to host", from_symbol, cudaMemcpyHostToHost, cudaErrorInvalidMemcpyDirection},
      {"from, host to device", from_symbol, cudaMemcpyHostToDevice, cudaErrorInvalidMemcpyDirection},
      {"from, no kind", from_symbol, none, cudaErrorInvalidMemcpyDirection},
      {"to, null symbol", to_no_symbol, cudaMemcpyHostToDevice, cudaErrorInvalidSymbol},
      {"from, null symbol", from_no_symbol, cudaMemcpyDeviceToHost, cudaErrorInvalidSymbol},
  };
  // The error is checked twice, as the return value and as the recorded last error. The second
  // check also clears it, so the next case cannot pass on a stale error and TearDown finds none.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.copy(host, c.kind), c.error);
    EXPECT_EQ(cudaGetLastError(), c.error);
  }
  // One check after the loop covers all the cases, because they share the two buffers and nothing
  // restores them in between. A copy to the symbol would leave 1 to 8 in its first bytes, and a
  // copy from it would leave 0x22 in |host|.
  for (unsigned char b : g_symbol) EXPECT_EQ(b, 0x22) << "a refused copy wrote the symbol";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(host[i], i + 1) << "a refused copy wrote the host";
}

TEST_F(EmuCalls, MemsetSetsTheLowByteOfItsValue) {
  unsigned char *d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 4096), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, 4096), cudaSuccess);
  // The value is an int, but a memset writes bytes: 0x12ab is cut to 0xab. The range starts at 100
  // and ends before 1100, so the zeros from the first memset must remain on both sides.
  ASSERT_EQ(cudaMemset(d + 100, 0x12ab, 1000), cudaSuccess);
  Bytes got(4096);
  ASSERT_EQ(cudaMemcpy(got.data(), d, got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], i >= 100 && i < 1100 ? 0xab : 0) << i;
  // The size is looked at before the pointer counts: null with 0 bytes succeeds, null with 16
  // bytes is an invalid value.
  EXPECT_EQ(cudaMemset(nullptr, 1, 0), cudaSuccess) << "0 bytes set nothing";
  EXPECT_EQ(cudaMemset(nullptr, 1, 16), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}
TEST_F(EmuCalls, ZeroBytesAllocateNothing) {
  // Starts as a non-null address, so finding null afterwards proves that cudaMalloc stored it
  // rather than leaving the pointer untouched. Null is then a valid argument for cudaFree.
  void *p = &p;
  EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(cudaMalloc(static_cast<void **>(nullptr), 16), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(EmuCalls, CopiesOfAnUnknownKindAreRefused) {
  const Bytes src = pattern(16, 1);
  // 5 and 6 lie just above the last defined kind, 4; -1 and 1000 lie far outside on either side.
  // The destination is refilled with 0x33 for each, so a copy made despite the error would show.
  for (int kind : {5, 6, -1, 1000}) {
    SCOPED_TRACE(kind);
    Bytes dst(16, 0x33);
    EXPECT_EQ(cudaMemcpy(dst.data(), src.data(), 16, static_cast<cudaMemcpyKind>(kind)),
              cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(dst, Bytes(16, 0x33));
  }
}
// Copies of 64 MiB and more are split over the pool; overlapping ones are
// not, and keep memmove's result.
TEST_F(EmuCalls, LargeCopiesKeepEveryByte) {
  // The second size is one page and one byte longer than 64 MiB, so it does not divide into equal
  // page-aligned parts, and a split that lost its remainder would drop the last bytes. The salt
  // comes from the size and differs between the two rounds (0 and 1 after the mask).
  for (std::size_t size : {std::size_t{64} << 20, (std::size_t{64} << 20) + 4097}) {
    SCOPED_TRACE(size);
    const Bytes in = pattern(size, static_cast<unsigned>(size));
    unsigned char *a = nullptr, *b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, size), cudaSuccess);
    // The 4097 extra bytes leave room for the overlapping copy below, whose destination starts
    // 4097 bytes into b and ends exactly at b's end.
    ASSERT_EQ(cudaMalloc(&b, size + 4097), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(a, in.data(), size, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(b, a, size, cudaMemcpyDeviceToDevice), cudaSuccess);
    Bytes out(size);
    ASSERT_EQ(cudaMemcpy(out.data(), b, size, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(out == in) << "a copy through the device changed bytes";

    // Forward by 4097 bytes within b: memmove's result.
    ASSERT_EQ(cudaMemcpy(b + 4097, b, size, cudaMemcpyDeviceToDevice), cudaSuccess);
    // A simple ascending copy would have overwritten the source from byte 4097 on before reading
    // it, and so repeated b's first 4097 bytes throughout. Reading the shifted range back and
    // finding |in| rules that out.
    ASSERT_EQ(cudaMemcpy(out.data(), b + 4097, size, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(out == in) << "an overlapping copy changed bytes";
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
  }
}


// Most refused calls here leave their error recorded, since the return value is what is checked.
// The error is cleared after the injected fault and again at the end.
TEST_F(EmuTest, PinnedMemoryAndItsErrors) {
  void *p = nullptr, *q = nullptr, *d = nullptr;
  ASSERT_EQ(cudaMallocHost(&p, 100), cudaSuccess);
  ASSERT_EQ(cudaHostAlloc(&q, 100, cudaHostAllocPortable | cudaHostAllocMapped |
                                       cudaHostAllocWriteCombined),
            cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d, 100), cudaSuccess);
  std::memset(p, 1, 100);  // host memory, usable directly
  // Points at a known address so that the check after the refused call can tell an untouched
  // pointer from one that was set to null or to a new block.
  void *bad = &p;
  EXPECT_EQ(cudaHostAlloc(&bad, 100, 0x40), cudaErrorInvalidValue);
  EXPECT_EQ(bad, static_cast<void *>(&p)) << "a refused call wrote its pointer";
  EXPECT_EQ(cudaMallocHost(nullptr, 100), cudaErrorInvalidValue);
  // Each kind of memory has its own free call. A refused free must leave the allocation alive: p
  // and d are both released successfully further down.
  EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue) << "pinned memory is not cudaFree's";
  EXPECT_EQ(cudaFreeHost(d), cudaErrorInvalidValue) << "device memory is not cudaFreeHost's";
  void *heap = std::malloc(16);
  EXPECT_EQ(cudaFreeHost(heap), cudaErrorInvalidValue);
  std::free(heap);
  EXPECT_EQ(cudaFreeHost(nullptr), cudaSuccess);
  // The same request succeeds without the fault, so cudaErrorMemoryAllocation can be put down to
  // the injection and not to the 16 bytes asked for.
  ornith_emu::inject(Fault::kAllocation);
  EXPECT_EQ(cudaMallocHost(&bad, 16), cudaErrorMemoryAllocation);
  cudaGetLastError();
  EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(q), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(p), cudaErrorInvalidValue) << "freed twice";
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  cudaGetLastError();
}

// The asynchronous copies' and memset's own errors: each refused call
// queues nothing.
TEST_F(EmuTest, AsyncCopyAndMemsetErrors) {
  void *d = nullptr, *p = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&p, 64), cudaSuccess);
  // An ordinary local array that was never allocated through the runtime or registered with it, so
  // it cannot stand as the device side of a copy or as the target of a memset.
  char pageable[64] = {};
  // Created and destroyed at once to get a handle that was valid and no longer is. The runtime
  // must recognise it and return cudaErrorInvalidResourceHandle.
  cudaStream_t gone;
  ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
  // The calls are wrapped in lambdas so that each runs inside the loop, under its own trace, and
  // its error can be read before the next call. The allocations hold 64 bytes, so a size of 65
  // passes the end by one. The last two cases show that 0 bytes succeed even with null pointers.
  const struct {
    const char *name;
    std::function<cudaError_t()> call;
    cudaError_t error;
  } cases[] = {
      {"null destination", [&] { return cudaMemcpyAsync(nullptr, p, 8, cudaMemcpyHostToDevice, nullptr); }, cudaErrorInvalidValue},
      {"null source", [&] { return cudaMemcpyAsync(d, nullptr, 8, cudaMemcpyHostToDevice, nullptr); }, cudaErrorInvalidValue},
      {"pageable as the device side", [&] { return cudaMemcpyAsync(pageable, p, 8, cudaMemcpyHostToDevice, nullptr); }, cudaErrorInvalidValue},
      {"past the allocation's end", [&] { return cudaMemcpyAsync(d, p, 65, cudaMemcpyHostToDevice, nullptr); }, cudaErrorInvalidValue},
      {"bad direction", [&] { return cudaMemcpyAsync(d, p, 8, static_cast<cudaMemcpyKind>(7), nullptr); }, cudaErrorInvalidMemcpyDirection},
      {"destroyed stream", [&] { return cudaMemcpyAsync(d, p, 8, cudaMemcpyHostToDevice, gone); }, cudaErrorInvalidResourceHandle},
      {"memset on null", [&] { return cudaMemsetAsync(nullptr, 0, 8, nullptr); }, cudaErrorInvalidValue},
      {"memset on pageable memory", [&] { return cudaMemsetAsync(pageable, 0, 8, nullptr); }, cudaErrorInvalidValue},
      {"memset past the end", [&] { return cudaMemsetAsync(d, 0, 65, nullptr); }, cudaErrorInvalidValue},
      {"memset on a destroyed stream", [&] { return cudaMemsetAsync(d, 0, 8, gone); }, cudaErrorInvalidResourceHandle},
      {"zero bytes", [&] { return cudaMemcpyAsync(nullptr, nullptr, 0, cudaMemcpyHostToDevice, nullptr); }, cudaSuccess},
      {"zero-byte memset", [&] { return cudaMemsetAsync(nullptr, 0, 0, nullptr); }, cudaSuccess},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.error);
    EXPECT_EQ(cudaGetLastError(), c.error);
  }
  // The call that follows is valid in its pointers, size, kind and stream, so the armed fault
  // alone explains the error it returns.
  ornith_emu::inject(Fault::kCopy);
  EXPECT_EQ(cudaMemcpyAsync(d, p, 8, cudaMemcpyHostToDevice, nullptr), cudaErrorInvalidValue)
      << "the copy fault covers the asynchronous copy";
  cudaGetLastError();
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
}

// Device memory counts against the device's capacity; pinned host memory
// does not.
TEST_F(EmuTest, MemoryInfoFollowsAllocations) {
  size_t free0 = 0, total = 0, free1 = 0, free2 = 0;
  ASSERT_EQ(cudaMemGetInfo(&free0, &total), cudaSuccess);
  EXPECT_LE(free0, total);
  void *d = nullptr, *p = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 1 << 20), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
  // The difference is expected to be exact, which holds as long as nothing else allocates on the
  // device between the two queries.
  EXPECT_EQ(free0 - free1, size_t{1} << 20);
  ASSERT_EQ(cudaMallocHost(&p, 1 << 20), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free2, &total), cudaSuccess);
  EXPECT_EQ(free2, free1);
  void *too_much = nullptr;
  // One byte more than is free, the smallest request that must fail whatever the device's size.
  // The pointer must stay null.
  EXPECT_EQ(cudaMalloc(&too_much, free2 + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(too_much, nullptr);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
  // free1 was read again after both frees, so this compares the final state with the first one:
  // the whole 1 MiB is back.
  EXPECT_EQ(free1, free0);
  EXPECT_EQ(cudaMemGetInfo(nullptr, &total), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemGetInfo(&free1, nullptr), cudaErrorInvalidValue);
  cudaGetLastError();
}

// Synchronous copies and memsets check their device ranges as the
// asynchronous ones do: a device side must lie in one live allocation
// (cudaErrorInvalidValue otherwise, nothing written), and under
// cudaMemcpyDefault a side that starts in an allocation must end in it.
TEST_F(EmuTest, EveryCopyAndMemsetChecksItsDeviceRange) {
  unsigned char *d = nullptr, *p = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&p, 64), cudaSuccess);
  // Larger than the longest copy in the table (65 bytes), so the host side is in range in each
  // case and the device side is what gets refused. It also serves as memory unknown to the
  // runtime.
  static unsigned char pageable[128];
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // Each case makes the same call in two forms, and |a| picks the asynchronous one. The stream
  // matters for that form alone; the synchronous form ignores it.
  const struct {
    const char *name;
    std::function<cudaError_t(cudaStream_t, bool async)> call;
  } cases[] = {
      {"host to device past the end", [&](cudaStream_t st, bool a) {
         return a ? cudaMemcpyAsync(d, pageable, 65, cudaMemcpyHostToDevice, st)
                  : cudaMemcpy(d, pageable, 65, cudaMemcpyHostToDevice); }},
      {"device to host past the end", [&](cudaStream_t st, bool a) {
         // A size below 64 can still run over: 57 bytes from offset 8 end at 65, one past the
         // allocation.
         return a ? cudaMemcpyAsync(pageable, d + 8, 57, cudaMemcpyDeviceToHost, st)
                  : cudaMemcpy(pageable, d + 8, 57, cudaMemcpyDeviceToHost); }},
      {"device to device past the end", [&](cudaStream_t st, bool a) {
         // The source range, 0 to 32, is valid; the destination, 33 bytes from offset 32, ends at
         // 65. Both sides have to be checked, not the source alone.
         return a ? cudaMemcpyAsync(d + 32, d, 33, cudaMemcpyDeviceToDevice, st)
                  : cudaMemcpy(d + 32, d, 33, cudaMemcpyDeviceToDevice); }},
      {"pageable memory as the device side", [&](cudaStream_t st, bool a) {
         return a ? cudaMemcpyAsync(pageable, p, 8, cudaMemcpyHostToDevice, st)
                  : cudaMemcpy(pageable, p, 8, cudaMemcpyHostToDevice); }},
      {"default kind past a device allocation's end", [&](cudaStream_t st, bool a) {
         // With the default kind the direction is worked out from the pointers. d + 60 lies in an
         // allocation, so the 8 bytes must end in it too, and they would end at 68.
         return a ? cudaMemcpyAsync(d + 60, pageable, 8, cudaMemcpyDefault, st)
                  : cudaMemcpy(d + 60, pageable, 8, cudaMemcpyDefault); }},
      {"default kind past a pinned allocation's end", [&](cudaStream_t st, bool a) {
         return a ? cudaMemcpyAsync(d, p + 60, 8, cudaMemcpyDefault, st)
                  : cudaMemcpy(d, p + 60, 8, cudaMemcpyDefault); }},
      {"memset past the end", [&](cudaStream_t st, bool a) {
         return a ? cudaMemsetAsync(d + 1, 0, 64, st) : cudaMemset(d + 1, 0, 64); }},
      {"memset on pageable memory", [&](cudaStream_t st, bool a) {
         return a ? cudaMemsetAsync(pageable, 0, 8, st) : cudaMemset(pageable, 0, 8); }},
      {"memset on null", [&](cudaStream_t st, bool a) {
         return a ? cudaMemsetAsync(nullptr, 0, 8, st) : cudaMemset(nullptr, 0, 8); }},
  };
  for (bool async : {false, true})
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (async ? ", asynchronous" : ", synchronous"));
      std::memset(pageable, 0x42, sizeof pageable);
      EXPECT_EQ(c.call(s, async), cudaErrorInvalidValue);
      EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
      // Waits for the stream before looking at the buffer. If a refused asynchronous call had
      // queued its work after all, the write would have landed by now and the comparison would
      // catch it.
      EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
      EXPECT_EQ(Bytes(pageable, pageable + sizeof pageable), Bytes(sizeof pageable, 0x42))
          << "a refused call wrote";
    }
  // The same ranges, inside: accepted.
  EXPECT_EQ(cudaMemcpy(d, pageable, 64, cudaMemcpyHostToDevice), cudaSuccess);
  // This call and the two after it end exactly at byte 64 (8 + 56, 56 + 8 and 1 + 63), so a range
  // check that is off by one would refuse them.
  EXPECT_EQ(cudaMemcpy(pageable, d + 8, 56, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d + 56, p + 56, 8, cudaMemcpyDefault), cudaSuccess);
  EXPECT_EQ(cudaMemset(d + 1, 0, 63), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
}

// Host-to-host copies are synchronous with respect to the host, pinned or
// not, after the stream's earlier work: the copy is done on return.
TEST_F(EmuTest, HostToHostCopiesAreDoneOnReturn) {
  int *a = nullptr, *b = nullptr;
  ASSERT_EQ(cudaMallocHost(&a, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&b, sizeof(int)), cudaSuccess);
  int pageable = 0;
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  const struct {
    const char *name;
    int *dst;
    cudaMemcpyKind kind;
  } cases[] = {
      {"pinned to pinned", b, cudaMemcpyHostToHost},
      {"pinned to pinned, default kind", b, cudaMemcpyDefault},
      {"pinned to pageable", &pageable, cudaMemcpyHostToHost},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    *a = 0;
    *c.dst = 0;
    // The kernel stores 3 into |a| after 100 ms. A copy that did not wait for it would read the 0
    // set just before.
    ASSERT_EQ(launch_sleep(s, a, 3, 100), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(c.dst, a, sizeof(int), c.kind, s), cudaSuccess);
    // Read before any synchronisation, on purpose: a value of 3 shows both that the copy waited
    // for the kernel and that it had finished when the call returned.
    EXPECT_EQ(*c.dst, 3) << "the copy was queued, or ran before the stream's kernel";
    // Leaves the stream idle, so the next round can reset |a| and the destination from the host
    // without racing against queued work.
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  }
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(a), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(b), cudaSuccess);
}

// The device has a size: that of the device it stands for (4 GiB), or less
// if the machine has less available; cudaMemGetInfo reports it and
// cudaMalloc respects it.
TEST_F(EmuTest, TheDeviceHasASize) {
  size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  // The machine's physical memory in bytes, the page count times the page size. It serves as an
  // upper bound for the device's size and as a request that must fail.
  const size_t physical = size_t(sysconf(_SC_PHYS_PAGES)) * size_t(sysconf(_SC_PAGESIZE));
  EXPECT_LE(total, size_t{4} << 30);
  EXPECT_LT(total, physical) << "the machine's whole memory is not available";
  EXPECT_GT(total, size_t{0});
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.totalGlobalMem, total);
  void *p = nullptr;
  // A block of the full size fits only if nothing else is allocated on the device, so the expected
  // result depends on whether free equals total at the start.
  EXPECT_EQ(cudaMalloc(&p, total), free == total ? cudaSuccess : cudaErrorMemoryAllocation);
  if (p) {
    EXPECT_EQ(cudaFree(p), cudaSuccess);
  }
  // Reset because the previous request may have succeeded and left a freed address here. The null
  // check below would otherwise fail for the wrong reason.
  p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, total + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p, physical), cudaErrorMemoryAllocation) << "an overcommitted allocation";
  EXPECT_EQ(p, nullptr);
  cudaGetLastError();
}

// cudaHostRegister pins the program's own memory: it is then pinned host
// memory for copies and kernels, with the documented errors.
TEST_F(EmuTest, RegisteredHostMemory) {
  std::vector<int> mine(1024, 0);
  void *pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
  void *d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  ASSERT_EQ(cudaHostRegister(mine.data(), mine.size() * sizeof(int), cudaHostRegisterDefault),
            cudaSuccess);
  cudaPointerAttributes attr;
  // An address inside the registration, not its start, is looked up: the runtime has to find the
  // range that contains it. The device pointer obtained below keeps the same offset and equals the
  // host address.
  ASSERT_EQ(cudaPointerGetAttributes(&attr, mine.data() + 10), cudaSuccess);
  EXPECT_EQ(attr.type, cudaMemoryTypeHost);
  void *dp = nullptr;
  EXPECT_EQ(cudaHostGetDevicePointer(&dp, mine.data() + 10, 0), cudaSuccess);
  EXPECT_EQ(dp, static_cast<void *>(mine.data() + 10));
  // Pinned now: an asynchronous copy into it is queued behind the kernel.
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(launch_sleep(s, static_cast<int *>(d), 8, 100), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(mine.data(), d, sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
  // Read while the kernel is still in its 100 ms sleep. For pageable memory the copy would have
  // been complete on return; here 0 shows it was queued, and 8 appears after the synchronisation.
  EXPECT_EQ(mine[0], 0) << "a copy into registered memory did not wait for its stream";
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(mine[0], 8);
  // |attr| doubles as plain unregistered memory with a valid address and size, so zero bytes or
  // bad flags are the sole reason for refusal. The overlapping case starts 24 ints before the end
  // of |mine| and runs beyond it, so a partial overlap is enough to be refused.
  const struct {
    const char *name;
    std::function<cudaError_t()> call;
    cudaError_t error;
  } errors[] = {
      {"registered twice", [&] { return cudaHostRegister(mine.data(), 64, 0); },
       cudaErrorHostMemoryAlreadyRegistered},
      {"overlapping a registration", [&] { return cudaHostRegister(mine.data() + 1000, 4096, 0); },
       cudaErrorHostMemoryAlreadyRegistered},
      {"pinned memory", [&] { return cudaHostRegister(pinned, 64, 0); },
       cudaErrorHostMemoryAlreadyRegistered},
      {"null", [&] { return cudaHostRegister(nullptr, 64, 0); }, cudaErrorInvalidValue},
      {"no bytes", [&] { return cudaHostRegister(&attr, 0, 0); }, cudaErrorInvalidValue},
      {"unknown flags", [&] { return cudaHostRegister(&attr, sizeof attr, 0x100); }, cudaErrorInvalidValue},
      {"I/O memory", [&] { return cudaHostRegister(&attr, sizeof attr, cudaHostRegisterIoMemory); },
       cudaErrorNotSupported},
      {"unregistering inside a registration", [&] { return cudaHostUnregister(mine.data() + 1); },
       cudaErrorHostMemoryNotRegistered},
      {"unregistering pinned memory", [&] { return cudaHostUnregister(pinned); },
       cudaErrorHostMemoryNotRegistered},
      {"freeing registered memory", [&] { return cudaFreeHost(mine.data()); }, cudaErrorInvalidValue},
      {"a device pointer of pageable memory", [&] {
         void *q; return cudaHostGetDevicePointer(&q, &attr, 0); }, cudaErrorInvalidValue},
      {"a device pointer with flags", [&] {
         void *q; return cudaHostGetDevicePointer(&q, pinned, 1); }, cudaErrorInvalidValue},
  };
  for (const auto &e : errors) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.call(), e.error);
    EXPECT_EQ(cudaGetLastError(), e.error);
  }
  // Succeeds with the exact start address, which also shows that the refused calls above left the
  // registration in place. After it the memory counts as unregistered again, while |mine| still
  // owns it.
  EXPECT_EQ(cudaHostUnregister(mine.data()), cudaSuccess);
  EXPECT_EQ(cudaHostUnregister(mine.data()), cudaErrorHostMemoryNotRegistered) << "twice";
  ASSERT_EQ(cudaPointerGetAttributes(&attr, mine.data()), cudaSuccess);
  EXPECT_EQ(attr.type, cudaMemoryTypeUnregistered);
  EXPECT_EQ(cudaHostGetDevicePointer(&dp, pinned, 0), cudaSuccess);
  EXPECT_EQ(dp, pinned) << "pinned memory is mapped under unified addressing";
  cudaGetLastError();
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// What cudaPointerGetAttributes says of each kind of memory.
TEST_F(EmuTest, PointerAttributesByKindOfMemory) {
  char *d = nullptr, *p = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&p, 64), cudaSuccess);
  static char pageable[16];
  // Pointers into an allocation come back with their offset, not as its base: d + 63 gives d + 63.
  // Byte 64 is already outside, so d + 64 is reported like pageable memory, with no device pointer
  // and with itself as the host pointer.
  const struct {
    const char *name;
    const void *ptr;
    cudaMemoryType type;
    int device;
    const void *device_pointer, *host_pointer;
  } cases[] = {
      {"device memory", d, cudaMemoryTypeDevice, 0, d, nullptr},
      {"inside device memory", d + 63, cudaMemoryTypeDevice, 0, d + 63, nullptr},
      {"pinned memory", p + 1, cudaMemoryTypeHost, 0, p + 1, p + 1},
      {"pageable memory", pageable, cudaMemoryTypeUnregistered, cudaInvalidDeviceId, nullptr, pageable},
      {"past device memory", d + 64, cudaMemoryTypeUnregistered, cudaInvalidDeviceId, nullptr, d + 64},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cudaPointerAttributes a;
    ASSERT_EQ(cudaPointerGetAttributes(&a, c.ptr), cudaSuccess);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.device, c.device);
    EXPECT_EQ(a.devicePointer, c.device_pointer);
    EXPECT_EQ(a.hostPointer, c.host_pointer);
  }
  EXPECT_EQ(cudaPointerGetAttributes(nullptr, d), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
}

// The stream-ordered allocator: memory from cudaMallocAsync is the stream's
// to use at once; cudaFreeAsync releases it when the stream reaches it,
// after the work queued before it.
TEST_F(EmuTest, StreamOrderedAllocation) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  size_t free0 = 0, free1 = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free0, &total), cudaSuccess);
  int *d = nullptr;
  ASSERT_EQ(cudaMallocAsync(&d, 1 << 20, s), cudaSuccess);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
  // The memory is counted as soon as cudaMallocAsync returns, without waiting for the stream.
  EXPECT_EQ(free0 - free1, size_t{1} << 20);
  int host = 0;
  ASSERT_EQ(launch_sleep(s, d, 2, 50), cudaSuccess);
  // |host| is a pageable local, so this copy returns once it is done, after the sleeping kernel
  // that writes 2. That is why the value can be checked without a synchronisation.
  ASSERT_EQ(cudaMemcpyAsync(&host, d, sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
  EXPECT_EQ(host, 2);
  // The stream is held until the free is queued: the memory must still be
  // counted then, and released only when the stream reaches the free.
  static std::atomic<int> go{0};
  // Being static, |go| and |seen| outlive an early return from a failed ASSERT, while the kernel
  // may still be polling the one and about to write the other.
  static int seen = 0;
  ASSERT_EQ(ornith_emu::launch(wait_for_flag, dim3(1), dim3(1), 0, s, &go, &seen), cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(d, s), cudaSuccess);
  size_t queued = 0;
  // The query does not wait for the stream. The kernel holds it until |go| is set, so the free is
  // queued but not reached and the count must not have changed.
  ASSERT_EQ(cudaMemGetInfo(&queued, &total), cudaSuccess);
  EXPECT_EQ(queued, free1) << "released before the stream reached the free";
  go = 1;
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
  EXPECT_EQ(free1, free0) << "released when the stream reached it";
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue) << "already released";
  cudaStream_t gone;
  ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
  int pageable = 0;
  // Both kinds of misuse are covered: a handle or pointer that is missing or stale, and memory
  // that no allocator of the runtime handed out. Unlike cudaFree, cudaFreeAsync treats null as an
  // error.
  const struct {
    const char *name;
    std::function<cudaError_t()> call;
    cudaError_t error;
  } errors[] = {
      {"no pointer", [&] { return cudaMallocAsync(static_cast<void **>(nullptr), 16, s); },
       cudaErrorInvalidValue},
      {"a destroyed stream", [&] { void *q; return cudaMallocAsync(&q, 16, gone); },
       cudaErrorInvalidResourceHandle},
      {"freeing pageable memory", [&] { return cudaFreeAsync(&pageable, s); }, cudaErrorInvalidValue},
      {"freeing null", [&] { return cudaFreeAsync(nullptr, s); }, cudaErrorInvalidValue},
  };
  for (const auto &e : errors) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.call(), e.error);
    EXPECT_EQ(cudaGetLastError(), e.error);
  }
  // cudaMalloc memory may be freed in stream order too.
  void *m = nullptr;
  ASSERT_EQ(cudaMalloc(&m, 64), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(m, s), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  // The free of m may still be pending when its stream is destroyed, so the test waits for the
  // device before it ends.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// cudaFree waits for the device only where it frees memory that queued work
// may still use: a null pointer is no operation, and memory of the
// stream-ordered allocator is freed without a wait (the program orders the
// free after the memory's last use). A non-blocking stream is held while
// each is freed; an error is returned at once too.
TEST_F(EmuTest, FreeWaitsOnlyWhereItMust) {
  cudaStream_t held, other;
  // Non-blocking, so work on the null stream does not wait for the kernel held here.
  ASSERT_EQ(cudaStreamCreateWithFlags(&held, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&other), cudaSuccess);
  int pageable = 0;
  void *ordered = nullptr;
  ASSERT_EQ(cudaMallocAsync(&ordered, 4096, other), cudaSuccess);
  // Read after the stream-ordered block was allocated, so freeing that block must raise the free
  // memory by exactly its 4096 bytes.
  size_t before = 0, after = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&before, &total), cudaSuccess);
  const struct {
    const char *name;
    void *pointer;
    cudaError_t error;
  } cases[] = {
      {"a null pointer", nullptr, cudaSuccess},
      {"stream-ordered memory", ordered, cudaSuccess},
      {"pageable memory", &pageable, cudaErrorInvalidValue},
  };
  std::atomic<int> go{0};
  int *seen = nullptr;
  ASSERT_EQ(cudaMallocHost(&seen, sizeof(int)), cudaSuccess);
  // The kernel ends when |go| is set or after 5 seconds. The block was allocated before it was
  // launched, on another stream, so nothing in the setup waits for it.
  ASSERT_EQ(ornith_emu::launch(wait_for_flag, dim3(1), dim3(1), 0, held, &go, seen), cudaSuccess);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cudaFree(c.pointer), c.error);
    // |go| is still 0, so the kernel should be running. A cudaFree that waited for the device
    // would come back after the kernel's 5-second limit, and the query would then report the
    // stream as finished.
    EXPECT_EQ(cudaStreamQuery(held), cudaErrorNotReady) << "cudaFree waited for the device";
  }
  cudaGetLastError();
  ASSERT_EQ(cudaMemGetInfo(&after, &total), cudaSuccess);
  EXPECT_EQ(after - before, 4096u) << "the stream-ordered memory is free for the device at once";
  cudaPointerAttributes a;
  ASSERT_EQ(cudaPointerGetAttributes(&a, ordered), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeUnregistered);
  go = 1;
  ASSERT_EQ(cudaStreamSynchronize(held), cudaSuccess);
  // 1 means the kernel saw the flag; 0 would mean it had timed out before |go| was set. |seen| can
  // be freed now because the synchronisation above ended the kernel that writes it.
  EXPECT_EQ(*seen, 1);
  EXPECT_EQ(cudaFreeHost(seen), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(held), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(other), cudaSuccess);
}

}  // namespace
