// The calls the emulated device offers, as a device query and a program's
// first lines use them: the device's figures (a compute capability 5.2
// GeForce GTX 980) by cudaGetDeviceProperties and cudaDeviceGetAttribute,
// the launch limits they state, the error codes with their names and
// messages, the versions and cudaDeviceReset. Host build only.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "emu_kernels.h"

namespace {

using namespace emu_test;

// Holds calls of the emulated CUDA runtime against fixed tables and short call sequences. Most
// tests walk a table: a row is named in the trace, its call is made, and result, output and
// recorded error are compared with the row. The tests share process-wide state, chiefly the
// runtime's last error, which cudaGetLastError returns and clears in one step. A test that
// provokes a refusal must therefore read that error before it ends. The fault switch and the
// device's allocations are shared too, so a test that changes them has to restore them.
class EmuCalls : public ::testing::Test {
 protected:
  // Drops an error that earlier code in the process left recorded, so that the check in TearDown
  // blames only the test that has just run.
  void SetUp() override { cudaGetLastError(); }
  // Fails a test that provoked an error and did not collect it. Reading the error also clears it,
  // so one forgotten error does not spread to the next test.
  void TearDown() override { EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "an error left over"; }
};

// Runs once per device thread, so the final value is the number of threads that ran. The addition
// is atomic because threads of a grid may run at the same time, and the total is compared exactly.
void count_thread(std::atomic<unsigned long> *threads) { threads->fetch_add(1); }

// Compares each message with those of the codes before it, which covers each pair once. Two codes
// sharing a text would make a printed error ambiguous.
TEST_F(EmuCalls, EveryErrorHasItsOwnMessage) {
  const cudaError_t codes[] = {
      cudaSuccess, cudaErrorInvalidValue, cudaErrorMemoryAllocation,
      cudaErrorInitializationError, cudaErrorInvalidConfiguration, cudaErrorInvalidSymbol,
      cudaErrorInvalidDevicePointer, cudaErrorInvalidMemcpyDirection,
      cudaErrorInsufficientDriver, cudaErrorNoDevice, cudaErrorNoKernelImageForDevice,
      cudaErrorInvalidResourceHandle, cudaErrorNotReady, cudaErrorLaunchFailure};
  std::vector<std::string> seen;
  for (cudaError_t e : codes) {
    SCOPED_TRACE(static_cast<int>(e));
    // The std::string makes the comparisons below look at the characters; two const char pointers
    // would be compared by address and could differ even for equal texts.
    const std::string text = cudaGetErrorString(e);
    EXPECT_NE(text, "unrecognized error code");
    // The text joins the list only after this loop, since otherwise it would be compared with
    // itself and fail.
    for (const std::string &other : seen) EXPECT_NE(text, other);
    seen.push_back(text);
  }
  EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
  // 12345 is no code of the enum, so this pins the fallback text that the loop above rules out for
  // real codes.
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

// The limits of a compute capability 5.2 device: a grid of at most 2^31 - 1
// by 65535 by 65535 blocks, at most 1024 threads a block (z at most 64), at
// most 48 KiB of shared memory.
TEST_F(EmuCalls, LaunchConfigurationsOutsideTheLimitsAreRefused) {
  // Rows sit on a limit or just outside it. 32 by 32 and 1 by 16 by 64 both make exactly 1024
  // threads and pass; 33 by 32 makes 1056 and is refused although each side alone is allowed. 1 by
  // 1 by 65 has few threads but exceeds the z limit of 64. 0x80000000 is 2^31, one more than the
  // largest grid x. Sides left out of a dim3 are 1, and a zero side is refused instead of being
  // taken as an empty launch.
  const struct {
    dim3 grid, block;
    std::size_t shared;
    bool valid;
  } cases[] = {
      {dim3(1), dim3(1024), 0, true},
      {dim3(1), dim3(32, 32), 0, true},
      {dim3(1), dim3(1, 16, 64), 0, true},
      {dim3(2, 65535), dim3(1), 0, true},
      {dim3(1, 1, 65535), dim3(1), 0, true},
      {dim3(1), dim3(1), 48 * 1024, true},
      {dim3(0), dim3(1), 0, false},
      {dim3(1, 0), dim3(1), 0, false},
      {dim3(1, 1, 0), dim3(1), 0, false},
      {dim3(0x80000000u), dim3(1), 0, false},
      {dim3(1, 65536), dim3(1), 0, false},
      {dim3(1, 1, 65536), dim3(1), 0, false},
      {dim3(1), dim3(0), 0, false},
      {dim3(1), dim3(1, 0), 0, false},
      {dim3(1), dim3(1025), 0, false},
      {dim3(1), dim3(33, 32), 0, false},
      {dim3(1), dim3(1, 1, 65), 0, false},
      {dim3(1), dim3(1, 1025), 0, false},
      {dim3(1), dim3(1), 48 * 1024 + 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("grid " + std::to_string(c.grid.x) + "x" + std::to_string(c.grid.y) + "x" +
                 std::to_string(c.grid.z) + " block " + std::to_string(c.block.x) + "x" +
                 std::to_string(c.block.y) + "x" + std::to_string(c.block.z) + " shared " +
                 std::to_string(c.shared));
    // Declared inside the loop so that each row counts from zero. The kernel holds its address, so
    // the work must be finished before the iteration ends.
    std::atomic<unsigned long> threads{0};
    const cudaError_t e =
        ornith_emu::launch(count_thread, c.grid, c.block, c.shared, nullptr, &threads);
    // Waits before the counter is read and goes out of scope. It has to succeed after a refused
    // launch too: a bad configuration is an ordinary error, not a sticky one that stops later
    // work.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    if (c.valid) {
      EXPECT_EQ(e, cudaSuccess);
      // The grid size times the block size. The leading 1ul makes the whole product unsigned long
      // instead of the 32-bit type of the dim3 members. For a grid of 2 by 65535 with one thread a
      // block it gives 131070.
      EXPECT_EQ(threads.load(),
                1ul * c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z);
    } else {
      EXPECT_EQ(e, cudaErrorInvalidConfiguration);
      // The refusal is also recorded, and the successful synchronisation in between has not
      // cleared it. Reading it here leaves a clean state for the next row and for TearDown.
      EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
      EXPECT_EQ(threads.load(), 0u) << "a refused launch ran";
    }
  }
}

TEST_F(EmuCalls, OneDeviceAndItsProperties) {
  // Starts at -1, so the 0 expected below must have been written by the call.
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  // With a single device, 0 is the only valid ordinal; 1 and -1 are the nearest values on either
  // side of it.
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  // Collects the error of the two refused ordinals, before the calls below record others.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
  cudaDeviceProp prop;
  // The ordinal is checked with a valid pointer and the pointer with a valid ordinal, so each
  // refusal has one possible cause.
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetDeviceProperties(nullptr, 0), cudaErrorInvalidValue);
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.major, 5);
  EXPECT_EQ(prop.minor, 2);
  EXPECT_EQ(prop.unifiedAddressing, 1);
  EXPECT_EQ(prop.pageableMemoryAccess, 0);
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  EXPECT_GE(prop.asyncEngineCount, 1);
  EXPECT_GE(prop.multiProcessorCount, 1);
  EXPECT_NE(std::string(prop.name), "");
  size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  // Two separate calls report the size of the memory, and a program may use either, so they have
  // to agree.
  EXPECT_EQ(prop.totalGlobalMem, total);
  // Clears what the refused queries above recorded; the successful calls since then do not reset
  // it.
  cudaGetLastError();
}

// Each error code by its number, its name (cudaGetErrorName, which
// error-check macros print) and its message (cudaGetErrorString), as the
// runtime gives them.
TEST_F(EmuCalls, ErrorCodesNamesAndMessages) {
  // Ties the header's enumerators to their numbers, which the test of the whole enum does not do,
  // as it starts from plain numbers. The messages are spelled out here, so a changed wording
  // fails, not just a duplicate one.
  const struct {
    cudaError_t error;
    int number;
    const char *name, *message;
  } cases[] = {
      {cudaSuccess, 0, "cudaSuccess", "no error"},
      {cudaErrorInvalidValue, 1, "cudaErrorInvalidValue", "invalid argument"},
      {cudaErrorMemoryAllocation, 2, "cudaErrorMemoryAllocation", "out of memory"},
      {cudaErrorInitializationError, 3, "cudaErrorInitializationError", "initialization error"},
      {cudaErrorCudartUnloading, 4, "cudaErrorCudartUnloading", "driver shutting down"},
      {cudaErrorInvalidConfiguration, 9, "cudaErrorInvalidConfiguration",
       "invalid configuration argument"},
      {cudaErrorInvalidSymbol, 13, "cudaErrorInvalidSymbol", "invalid device symbol"},
      {cudaErrorInvalidDevicePointer, 17, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
      {cudaErrorInvalidMemcpyDirection, 21, "cudaErrorInvalidMemcpyDirection",
       "invalid copy direction for memcpy"},
      {cudaErrorInsufficientDriver, 35, "cudaErrorInsufficientDriver",
       "CUDA driver version is insufficient for CUDA runtime version"},
      {cudaErrorNoDevice, 100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
      {cudaErrorInvalidDevice, 101, "cudaErrorInvalidDevice", "invalid device ordinal"},
      {cudaErrorNoKernelImageForDevice, 209, "cudaErrorNoKernelImageForDevice",
       "no kernel image is available for execution on the device"},
      {cudaErrorInvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
      {cudaErrorNotReady, 600, "cudaErrorNotReady", "device not ready"},
      {cudaErrorIllegalAddress, 700, "cudaErrorIllegalAddress",
       "an illegal memory access was encountered"},
      {cudaErrorLaunchOutOfResources, 701, "cudaErrorLaunchOutOfResources",
       "too many resources requested for launch"},
      {cudaErrorHostMemoryAlreadyRegistered, 712, "cudaErrorHostMemoryAlreadyRegistered",
       "part or all of the requested memory range is already mapped"},
      {cudaErrorHostMemoryNotRegistered, 713, "cudaErrorHostMemoryNotRegistered",
       "pointer does not correspond to a registered memory region"},
      {cudaErrorMisalignedAddress, 716, "cudaErrorMisalignedAddress", "misaligned address"},
      {cudaErrorLaunchFailure, 719, "cudaErrorLaunchFailure", "unspecified launch failure"},
      {cudaErrorNotSupported, 801, "cudaErrorNotSupported", "operation not supported"},
      {cudaErrorUnknown, 999, "cudaErrorUnknown", "unknown error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.error), c.number);
    EXPECT_STREQ(cudaGetErrorName(c.error), c.name);
    EXPECT_STREQ(cudaGetErrorString(c.error), c.message);
  }
  // The name lookup has the same fallback text as the message lookup, and no null pointer, so a
  // macro that prints the name needs no special case.
  EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

// Every code of CUDA 11.8's cudaError, by its number and name: each has
// its name (cudaGetErrorName) and a message of its own (cudaGetErrorString);
// a number that is no code has neither.
TEST_F(EmuCalls, EveryCodeOfTheEnumHasItsNameAndMessage) {
  // Written as numbers, not enumerators, so the table stands independently of the header. The
  // numbering has gaps, for example from 9 to 12 and from 912 to 999, and the loop at the end of
  // the test probes such gaps.
  const struct {
    int number;
    const char *name;
  } codes[] = {
      {0, "cudaSuccess"}, {1, "cudaErrorInvalidValue"}, {2, "cudaErrorMemoryAllocation"},
      {3, "cudaErrorInitializationError"}, {4, "cudaErrorCudartUnloading"},
      {5, "cudaErrorProfilerDisabled"}, {6, "cudaErrorProfilerNotInitialized"},
      {7, "cudaErrorProfilerAlreadyStarted"}, {8, "cudaErrorProfilerAlreadyStopped"},
      {9, "cudaErrorInvalidConfiguration"}, {12, "cudaErrorInvalidPitchValue"},
      {13, "cudaErrorInvalidSymbol"}, {16, "cudaErrorInvalidHostPointer"},
      {17, "cudaErrorInvalidDevicePointer"}, {18, "cudaErrorInvalidTexture"},
      {19, "cudaErrorInvalidTextureBinding"}, {20, "cudaErrorInvalidChannelDescriptor"},
      {21, "cudaErrorInvalidMemcpyDirection"}, {22, "cudaErrorAddressOfConstant"},
      {23, "cudaErrorTextureFetchFailed"}, {24, "cudaErrorTextureNotBound"},
      {25, "cudaErrorSynchronizationError"}, {26, "cudaErrorInvalidFilterSetting"},
      {27, "cudaErrorInvalidNormSetting"}, {28, "cudaErrorMixedDeviceExecution"},
      {31, "cudaErrorNotYetImplemented"}, {32, "cudaErrorMemoryValueTooLarge"},
      {34, "cudaErrorStubLibrary"}, {35, "cudaErrorInsufficientDriver"},
      {36, "cudaErrorCallRequiresNewerDriver"}, {37, "cudaErrorInvalidSurface"},
      {43, "cudaErrorDuplicateVariableName"}, {44, "cudaErrorDuplicateTextureName"},
      {45, "cudaErrorDuplicateSurfaceName"}, {46, "cudaErrorDevicesUnavailable"},
      {49, "cudaErrorIncompatibleDriverContext"}, {52, "cudaErrorMissingConfiguration"},
      {53, "cudaErrorPriorLaunchFailure"}, {65, "cudaErrorLaunchMaxDepthExceeded"},
      {66, "cudaErrorLaunchFileScopedTex"}, {67, "cudaErrorLaunchFileScopedSurf"},
      {68, "cudaErrorSyncDepthExceeded"}, {69, "cudaErrorLaunchPendingCountExceeded"},
      {98, "cudaErrorInvalidDeviceFunction"}, {100, "cudaErrorNoDevice"},
      {101, "cudaErrorInvalidDevice"}, {102, "cudaErrorDeviceNotLicensed"},
      {103, "cudaErrorSoftwareValidityNotEstablished"}, {127, "cudaErrorStartupFailure"},
      {200, "cudaErrorInvalidKernelImage"}, {201, "cudaErrorDeviceUninitialized"},
      {205, "cudaErrorMapBufferObjectFailed"}, {206, "cudaErrorUnmapBufferObjectFailed"},
      {207, "cudaErrorArrayIsMapped"}, {208, "cudaErrorAlreadyMapped"},
      {209, "cudaErrorNoKernelImageForDevice"}, {210, "cudaErrorAlreadyAcquired"},
      {211, "cudaErrorNotMapped"}, {212, "cudaErrorNotMappedAsArray"},
      {213, "cudaErrorNotMappedAsPointer"}, {214, "cudaErrorECCUncorrectable"},
      {215, "cudaErrorUnsupportedLimit"}, {216, "cudaErrorDeviceAlreadyInUse"},
      {217, "cudaErrorPeerAccessUnsupported"}, {218, "cudaErrorInvalidPtx"},
      {219, "cudaErrorInvalidGraphicsContext"}, {220, "cudaErrorNvlinkUncorrectable"},
      {221, "cudaErrorJitCompilerNotFound"}, {222, "cudaErrorUnsupportedPtxVersion"},
      {223, "cudaErrorJitCompilationDisabled"}, {224, "cudaErrorUnsupportedExecAffinity"},
      {300, "cudaErrorInvalidSource"}, {301, "cudaErrorFileNotFound"},
      {302, "cudaErrorSharedObjectSymbolNotFound"}, {303, "cudaErrorSharedObjectInitFailed"},
      {304, "cudaErrorOperatingSystem"}, {400, "cudaErrorInvalidResourceHandle"},
      {401, "cudaErrorIllegalState"}, {500, "cudaErrorSymbolNotFound"},
      {600, "cudaErrorNotReady"}, {700, "cudaErrorIllegalAddress"},
      {701, "cudaErrorLaunchOutOfResources"}, {702, "cudaErrorLaunchTimeout"},
      {703, "cudaErrorLaunchIncompatibleTexturing"}, {704, "cudaErrorPeerAccessAlreadyEnabled"},
      {705, "cudaErrorPeerAccessNotEnabled"}, {708, "cudaErrorSetOnActiveProcess"},
      {709, "cudaErrorContextIsDestroyed"}, {710, "cudaErrorAssert"},
      {711, "cudaErrorTooManyPeers"}, {712, "cudaErrorHostMemoryAlreadyRegistered"},
      {713, "cudaErrorHostMemoryNotRegistered"}, {714, "cudaErrorHardwareStackError"},
      {715, "cudaErrorIllegalInstruction"}, {716, "cudaErrorMisalignedAddress"},
      {717, "cudaErrorInvalidAddressSpace"}, {718, "cudaErrorInvalidPc"},
      {719, "cudaErrorLaunchFailure"}, {720, "cudaErrorCooperativeLaunchTooLarge"},
      {800, "cudaErrorNotPermitted"}, {801, "cudaErrorNotSupported"},
      {802, "cudaErrorSystemNotReady"}, {803, "cudaErrorSystemDriverMismatch"},
      {804, "cudaErrorCompatNotSupportedOnDevice"}, {805, "cudaErrorMpsConnectionFailed"},
      {806, "cudaErrorMpsRpcFailure"}, {807, "cudaErrorMpsServerNotReady"},
      {808, "cudaErrorMpsMaxClientsReached"}, {809, "cudaErrorMpsMaxConnectionsReached"},
      {810, "cudaErrorMpsClientTerminated"}, {900, "cudaErrorStreamCaptureUnsupported"},
      {901, "cudaErrorStreamCaptureInvalidated"}, {902, "cudaErrorStreamCaptureMerge"},
      {903, "cudaErrorStreamCaptureUnmatched"}, {904, "cudaErrorStreamCaptureUnjoined"},
      {905, "cudaErrorStreamCaptureIsolation"}, {906, "cudaErrorStreamCaptureImplicit"},
      {907, "cudaErrorCapturedEvent"}, {908, "cudaErrorStreamCaptureWrongThread"},
      {909, "cudaErrorTimeout"}, {910, "cudaErrorGraphExecUpdateFailure"},
      {911, "cudaErrorExternalDevice"}, {912, "cudaErrorInvalidClusterSize"},
      {999, "cudaErrorUnknown"}, {10000, "cudaErrorApiFailureBase"},
  };
  // Guards the table itself: a row lost or added by mistake would otherwise go unnoticed, because
  // the loop checks only the rows that are there. A deliberate change of the table must change
  // this count as well.
  EXPECT_EQ(sizeof codes / sizeof codes[0], 125u);
  std::vector<std::string> messages;
  for (const auto &c : codes) {
    SCOPED_TRACE(c.name);
    const auto e = static_cast<cudaError_t>(c.number);
    EXPECT_STREQ(cudaGetErrorName(e), c.name);
    const std::string message = cudaGetErrorString(e);
    EXPECT_NE(message, "unrecognized error code");
    // As the fallback text is excluded above and repeats are excluded here, a code cannot pass by
    // borrowing another code's message.
    for (const std::string &other : messages) EXPECT_NE(message, other);
    messages.push_back(message);
  }
  // Numbers missing from the table, many right beside a code: 10 and 11 follow 9, 99 precedes 100,
  // 913 follows 912 and 10001 follows 10000. A lookup that treated a range of numbers as valid
  // would fail here.
  for (int other : {10, 11, 14, 33, 38, 99, 104, 811, 812, 913, 1000, 10001}) {
    SCOPED_TRACE(other);
    EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(other)), "unrecognized error code");
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(other)), "unrecognized error code");
  }
}

// The attributes the pages on host memory tell programs to query before
// registering memory, for the device the emulated device describes:
// cudaHostRegister is offered, its read-only flag is not, and kernels use
// registered memory at its host address. CUDART_CB declares callbacks.
void CUDART_CB count_callback(cudaStream_t, cudaError_t, void *calls) {
  // The last parameter is the pointer given to cudaStreamAddCallback, here an int of the test. The
  // plain increment is enough because the test reads the int only after synchronising.
  ++*static_cast<int *>(calls);
}

TEST_F(EmuCalls, HostRegistrationAttributes) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  // The property and the attribute of the same name in the table below state one fact and have to
  // give the same answer.
  EXPECT_EQ(p.canUseHostPointerForRegisteredMem, 1);
  const struct {
    const char *name;
    cudaDeviceAttr attr;
    int expected;
  } cases[] = {
      {"HostRegisterSupported", cudaDevAttrHostRegisterSupported, 1},
      {"HostRegisterReadOnlySupported", cudaDevAttrHostRegisterReadOnlySupported, 0},
      {"CanUseHostPointerForRegisteredMem", cudaDevAttrCanUseHostPointerForRegisteredMem, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // -1 is none of the expected values, so a query that succeeds without writing fails, even
    // where 0 is expected.
    int value = -1;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, c.attr, 0), cudaSuccess);
    EXPECT_EQ(value, c.expected);
  }
  int buffer[4];
  // Backs the attribute's 0 with behaviour: the flag is refused with cudaErrorNotSupported. The
  // registration did not take place, so there is nothing to unregister before the buffer goes out
  // of scope.
  EXPECT_EQ(cudaHostRegister(buffer, sizeof buffer, cudaHostRegisterReadOnly),
            cudaErrorNotSupported) << "the read-only flag is offered after all";
  cudaGetLastError();
  int calls = 0;
  // A null stream is the default stream, and the final 0 is the flags argument, which CUDA
  // reserves and requires to be zero.
  ASSERT_EQ(cudaStreamAddCallback(nullptr, count_callback, &calls, 0), cudaSuccess);
  // The callback runs asynchronously and writes to a local variable, so the wait must come before
  // the count is read and before the function returns.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(calls, 1);
}

// The device query: every figure of the device the emulated device stands
// for, a GeForce GTX 980 (compute capability 5.2), by cudaDeviceProp and by
// cudaDeviceGetAttribute, which agree.
TEST_F(EmuCalls, TheDeviceQueryDescribesAComputeCapability52Device) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  // Each row pairs an attribute with the matching structure field and the one value both must
  // have. The numbers are long long so that int and size_t fields fit one column; the size_t ones
  // need the cast because braces do not allow a narrowing conversion. Sizes are in bytes: 2 << 20
  // is 2097152, or 2 MiB, of L2 cache.
  const struct {
    const char *name;
    cudaDeviceAttr attr;
    long long field, expected;
  } cases[] = {
      {"major", cudaDevAttrComputeCapabilityMajor, p.major, 5},
      {"minor", cudaDevAttrComputeCapabilityMinor, p.minor, 2},
      {"multiProcessorCount", cudaDevAttrMultiProcessorCount, p.multiProcessorCount, 16},
      {"clockRate", cudaDevAttrClockRate, p.clockRate, 1216000},
      {"memoryClockRate", cudaDevAttrMemoryClockRate, p.memoryClockRate, 3505000},
      {"memoryBusWidth", cudaDevAttrGlobalMemoryBusWidth, p.memoryBusWidth, 256},
      {"l2CacheSize", cudaDevAttrL2CacheSize, p.l2CacheSize, 2 << 20},
      {"maxThreadsPerMultiProcessor", cudaDevAttrMaxThreadsPerMultiProcessor,
       p.maxThreadsPerMultiProcessor, 2048},
      {"maxBlocksPerMultiProcessor", cudaDevAttrMaxBlocksPerMultiprocessor,
       p.maxBlocksPerMultiProcessor, 32},
      {"sharedMemPerMultiprocessor", cudaDevAttrMaxSharedMemoryPerMultiprocessor,
       static_cast<long long>(p.sharedMemPerMultiprocessor), 96 * 1024},
      {"regsPerMultiprocessor", cudaDevAttrMaxRegistersPerMultiprocessor, p.regsPerMultiprocessor, 65536},
      {"maxThreadsPerBlock", cudaDevAttrMaxThreadsPerBlock, p.maxThreadsPerBlock, 1024},
      {"maxThreadsDim[0]", cudaDevAttrMaxBlockDimX, p.maxThreadsDim[0], 1024},
      {"maxThreadsDim[1]", cudaDevAttrMaxBlockDimY, p.maxThreadsDim[1], 1024},
      {"maxThreadsDim[2]", cudaDevAttrMaxBlockDimZ, p.maxThreadsDim[2], 64},
      {"maxGridSize[0]", cudaDevAttrMaxGridDimX, p.maxGridSize[0], 2147483647},
      {"maxGridSize[1]", cudaDevAttrMaxGridDimY, p.maxGridSize[1], 65535},
      {"maxGridSize[2]", cudaDevAttrMaxGridDimZ, p.maxGridSize[2], 65535},
      {"sharedMemPerBlock", cudaDevAttrMaxSharedMemoryPerBlock,
       static_cast<long long>(p.sharedMemPerBlock), 48 * 1024},
      {"totalConstMem", cudaDevAttrTotalConstantMemory, static_cast<long long>(p.totalConstMem), 65536},
      {"regsPerBlock", cudaDevAttrMaxRegistersPerBlock, p.regsPerBlock, 65536},
      {"warpSize", cudaDevAttrWarpSize, p.warpSize, 32},
      {"asyncEngineCount", cudaDevAttrAsyncEngineCount, p.asyncEngineCount, 2},
      {"deviceOverlap", cudaDevAttrGpuOverlap, p.deviceOverlap, 1},
      {"concurrentKernels", cudaDevAttrConcurrentKernels, p.concurrentKernels, 1},
      {"computeMode", cudaDevAttrComputeMode, p.computeMode, cudaComputeModeDefault},
      {"ECCEnabled", cudaDevAttrEccEnabled, p.ECCEnabled, 0},
      {"kernelExecTimeoutEnabled", cudaDevAttrKernelExecTimeout, p.kernelExecTimeoutEnabled, 0},
      {"integrated", cudaDevAttrIntegrated, p.integrated, 0},
      {"canMapHostMemory", cudaDevAttrCanMapHostMemory, p.canMapHostMemory, 1},
      {"unifiedAddressing", cudaDevAttrUnifiedAddressing, p.unifiedAddressing, 1},
      {"managedMemory", cudaDevAttrManagedMemory, p.managedMemory, 0},
      {"concurrentManagedAccess", cudaDevAttrConcurrentManagedAccess, p.concurrentManagedAccess, 0},
      {"pageableMemoryAccess", cudaDevAttrPageableMemoryAccess, p.pageableMemoryAccess, 0},
      {"memoryPoolsSupported", cudaDevAttrMemoryPoolsSupported, p.memoryPoolsSupported, 1},
      {"pciBusID", cudaDevAttrPciBusId, p.pciBusID, 1},
      {"pciDeviceID", cudaDevAttrPciDeviceId, p.pciDeviceID, 0},
      {"pciDomainID", cudaDevAttrPciDomainId, p.pciDomainID, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Checking both sources against the constant, not against each other, also catches the case
    // where they agree on a wrong figure.
    EXPECT_EQ(c.field, c.expected);
    int value = -1;
    // An assertion, so that a failed query ends the test instead of comparing a value that was not
    // written.
    ASSERT_EQ(cudaDeviceGetAttribute(&value, c.attr, 0), cudaSuccess);
    EXPECT_EQ(value, c.expected);
  }
  const unsigned char zero[16] = {};
  // The UUID has no fixed expected value; it only has to be non-zero here and, below, the same on
  // a second query, so that a program can use it to recognise the device.
  EXPECT_NE(std::memcmp(p.uuid.bytes, zero, sizeof zero), 0) << "a device has a UUID";
  cudaDeviceProp again;
  ASSERT_EQ(cudaGetDeviceProperties(&again, 0), cudaSuccess);
  EXPECT_EQ(std::memcmp(p.uuid.bytes, again.uuid.bytes, sizeof zero), 0);
  // A marker for the refused queries that follow: it must still be 7 after them, which shows that
  // a refusal leaves the caller's variable alone.
  int value = 7;
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);
  // Attribute 0 lies below the first valid attribute and 100000 far above the last, so both ends
  // of the range are covered.
  EXPECT_EQ(cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(0), 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(100000), 0),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0), cudaErrorInvalidValue);
  EXPECT_EQ(value, 7) << "a refused query wrote";
  // The first refusal recorded cudaErrorInvalidDevice and the later ones cudaErrorInvalidValue;
  // the most recent error is the one reported.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// The versions: the runtime and the driver of CUDA 11.8; they need no
// device.
TEST_F(EmuCalls, VersionsAreThoseOfCuda118) {
  int runtime = 0, driver = 0;
  EXPECT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
  EXPECT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
  // CUDA encodes a version as major * 1000 + minor * 10, so 11.8 is 11 * 1000 + 8 * 10 = 11080.
  EXPECT_EQ(runtime, 11080);
  EXPECT_EQ(driver, 11080);
  EXPECT_EQ(CUDART_VERSION, 11080);
  EXPECT_EQ(cudaRuntimeGetVersion(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDriverGetVersion(nullptr), cudaErrorInvalidValue);
  // Collects the error of the two null pointers, so that anything recorded under the fault below
  // would show up in TearDown.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // With the device hidden, both version calls still have to succeed: a program may ask for
  // versions before it knows whether there is a device.
  ornith_emu::inject(ornith_emu::Fault::kNoDevice);
  EXPECT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
  EXPECT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
  // The fault switch outlives the test, so it must be reset here. The checks since the injection
  // are expectations, not assertions, which lets a failure still reach this line.
  ornith_emu::reset_faults();
}

// cudaDeviceReset waits for the device's work, then destroys every
// allocation, stream and event of the process; the device is usable again.
TEST_F(EmuCalls, DeviceResetReleasesEverything) {
  void *d = nullptr, *p = nullptr;
  size_t free0 = 0, free1 = 0, total = 0;
  // The baseline is taken before anything is allocated, so that after the reset the free memory
  // can be compared exactly.
  ASSERT_EQ(cudaMemGetInfo(&free0, &total), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d, 1 << 20), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&p, 64), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaEvent_t e;
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  // The program's own memory, registered: the reset forgets the
  // registration, and the memory stays the program's to read.
  static int done = 0;
  // Registration makes ordinary host memory usable by a kernel at its host address; without it the
  // kernel below would touch pageable memory, which this device does not allow.
  ASSERT_EQ(cudaHostRegister(&done, sizeof done, 0), cudaSuccess);
  // Leaves work pending on the stream when the reset is called. If the reset returned early, done
  // would still be 0 in the check that follows it.
  ASSERT_EQ(launch_sleep(s, &done, 1, 50), cudaSuccess);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(done, 1) << "the reset did not wait";
  // Being refused as not registered proves that the reset dropped the registration, while the read
  // of done just above shows that the memory itself remained.
  EXPECT_EQ(cudaHostUnregister(&done), cudaErrorHostMemoryNotRegistered);
  ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
  EXPECT_EQ(free1, free0);
  // The old pointers and handles still hold their values but no longer name anything. Using them
  // has to end in an error, so a program must not free or destroy its objects again after a reset.
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeHost(p), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventQuery(e), cudaErrorInvalidResourceHandle);
  // Clears what the refused calls on old objects recorded, before the device is used again.
  cudaGetLastError();
  // A new allocation and its release show that the reset left a working device. The variable d is
  // reused, its old value being worthless by now.
  ASSERT_EQ(cudaMalloc(&d, 16), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

}  // namespace
