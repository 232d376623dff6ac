// GPU engine throughput: encrypt_ecb and encrypt_ctr with the data already on
// the device (synchronised per iteration), and the one-shot ctr_encrypt_gpu.
// On the emulated device these measure the emulator, on a GPU the kernel.
//   BM_<op>/<key bytes>/<buffer bytes>
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>

#include <vector>

#include "ornith/gpu/aes.h"
#include "ornith/gpu/ctr_gpu.h"

namespace {

// Measures GPU encryption on buffers that stay in device memory, so no host copy of the data is
// timed. Each benchmark asks device_ok first, then builds a Device, which allocates and fills the
// data and a zero counter block and frees both when the benchmark returns. The loops encrypt the
// data in place. Sizes registers the key and buffer sizes that the benchmarks read back as
// range(0) and range(1).
struct Device {
  explicit Device(size_t bytes) {
    cudaMalloc(&data, bytes);
    cudaMalloc(&counter, 16);
    cudaMemset(data, 0x5a, bytes);
    cudaMemset(counter, 0, 16);
  }
  ~Device() {
    cudaFree(data);
    cudaFree(counter);
  }
  unsigned char *data = nullptr, *counter = nullptr;
};

// SkipWithError does not leave the benchmark, so the caller must return on false, before it
// allocates.
bool device_ok(benchmark::State &state) {
  int n = 0;
  if (cudaGetDeviceCount(&n) != cudaSuccess || n == 0) {
    state.SkipWithError("no CUDA device");
    return false;
  }
  return true;
}

template <bool kCtr>
void BM_Gpu(benchmark::State &state) {
  if (!device_ok(state)) return;
  const unsigned key_bytes = static_cast<unsigned>(state.range(0));
  const size_t bytes = static_cast<size_t>(state.range(1));
  const std::vector<unsigned char> key(key_bytes, 0x42);
  AES aes(key.data(), key_bytes);
  Device d(bytes);
  for (auto _ : state) {
    if (kCtr)
      aes.encrypt_ctr(d.counter, d.data, d.data, bytes / 16, nullptr);
    else
      aes.encrypt_ecb(d.data, d.data, bytes / 16, nullptr);
    // A launch can return before its kernel has run; without this wait the loop would time little
    // more than queueing.
    cudaStreamSynchronize(nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_CtrEncryptGpu(benchmark::State &state) {
  if (!device_ok(state)) return;
  // range(0) is the key size, which is 16 in each row registered here and matches the fixed key
  // below.
  const size_t bytes = static_cast<size_t>(state.range(1));
  const unsigned char key[16] = {1};
  Device d(bytes);
  for (auto _ : state)
    benchmark::DoNotOptimize(ctr_encrypt_gpu(key, d.counter, d.data, bytes, d.data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void Sizes(benchmark::internal::Benchmark *b, bool all_keys) {
  for (int key : {16, 24, 32}) {
    if (!all_keys && key != 16) continue;
    // Gives five sizes: 4 KiB, 64 KiB, 1 MiB, 16 MiB and 256 MiB.
    for (int64_t size = 4096; size <= (256 << 20); size *= 16) b->Args({key, size});
  }
  // Wall-clock time is used because the calling thread's CPU time misses work done elsewhere.
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Gpu<false>)->Name("BM_EncryptEcb")->Apply([](auto *b) { Sizes(b, true); });
BENCHMARK(BM_Gpu<true>)->Name("BM_EncryptCtr")->Apply([](auto *b) { Sizes(b, true); });
BENCHMARK(BM_CtrEncryptGpu)->Apply([](auto *b) { Sizes(b, false); });

}  // namespace

BENCHMARK_MAIN();
