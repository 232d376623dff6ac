// Concurrent use: objects per thread, one key object shared by threads on
// several streams, one-shot calls from several threads, and destroying a key
// object right after queuing work with it. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "ornith/cpu/ctr.h"
#include "ornith/gpu/aes.h"
#include "ornith/gpu/ctr_gpu.h"
#include "support.h"

namespace {

using test::Bytes;
using test::DeviceBuffer;

// Runs the AES and CTR calls from six threads at once and checks each result against a reference
// that the main thread computes with test::evp. make_case draws a random key, counter and 48000
// bytes of data, and in_threads runs a lambda once per thread index. Workers write results just to
// their own slot of a vector sized beforehand, so no lock is needed, and the main thread reads the
// slots after the join. The last test starts no threads: it ends a key object's life right after
// queuing work with it.
constexpr int kThreads = 6;
constexpr unsigned long kBlocks = 3000;

struct Case {
  Bytes key, counter, data;
};
Case make_case(std::mt19937_64 &rng, size_t key_bytes) {
  return {test::random_bytes(rng, key_bytes), test::random_bytes(rng, 16),
          test::random_bytes(rng, kBlocks * 16)};
}

template <class F>
void in_threads(F f) {
  // Each thread gets its own copy of f, but the lambdas passed in capture by reference, so all
  // threads must be joined before the caller's locals go away.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(f, t);
  for (auto &t : threads) t.join();
}

TEST(Concurrency, OwnObjectsPerThread) {
  REQUIRE_DEVICE();
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  std::vector<Case> cases;
  // Key sizes cycle through 16, 24 and 32 bytes, so two of the six threads use each: t = 4 gives
  // 16 + 8 * 1 = 24.
  for (int t = 0; t < kThreads; ++t) cases.push_back(make_case(rng, 16 + 8 * (t % 3)));
  std::vector<Bytes> gpu(kThreads), cpu(kThreads);
  in_threads([&](int t) {
    const Case &c = cases[t];
    AES aes(c.key.data(), static_cast<unsigned>(c.key.size()));
    cudaStream_t s;
    cudaStreamCreate(&s);
    DeviceBuffer in(c.data), ctr(c.counter), out(c.data.size());
    aes.encrypt_ctr(ctr.get(), in.get(), out.get(), kBlocks, s);
    cudaStreamSynchronize(s);
    cudaStreamDestroy(s);
    gpu[t] = out.download();
    // The CPU stream is run for 16-byte keys alone; cpu[t] stays empty for the other threads, and
    // the check below skips them by the same test.
    if (c.key.size() == 16) {
      Bytes data = c.data;
      CtrEncrypter enc(c.key.data(), c.counter.data(), 0);
      enc.encrypt_update(data.data(), data.size(), data.data());
      cpu[t] = data;
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    const Case &c = cases[t];
    const Bytes expected = test::evp(test::evp_name(c.key.size(), true), c.key, c.counter, c.data);
    EXPECT_EQ(gpu[t], expected) << t;
    if (c.key.size() == 16) {
      EXPECT_EQ(cpu[t], expected) << t;
    }
  }
}

TEST(Concurrency, SharedKeyObjectOnSeveralStreams) {
  REQUIRE_DEVICE();
  std::mt19937_64 rng(test::seed() + 1);
  const Case c = make_case(rng, 32);
  const AES aes(c.key.data(), 32);
  DeviceBuffer in(c.data), ctr(c.counter);
  std::vector<Bytes> out(kThreads);
  in_threads([&](int t) {
    cudaStream_t s;
    cudaStreamCreate(&s);
    DeviceBuffer o(c.data.size());
    // Odd threads run ECB and even ones CTR, all from the same key object and input; the stream
    // and output buffer are private to the thread.
    if (t % 2)
      aes.encrypt_ecb(in.get(), o.get(), kBlocks, s);
    else
      aes.encrypt_ctr(ctr.get(), in.get(), o.get(), kBlocks, s);
    cudaStreamSynchronize(s);
    cudaStreamDestroy(s);
    out[t] = o.download();
  });
  const Bytes ecb = test::evp("AES-256-ECB", c.key, {}, c.data);
  const Bytes ctr_ref = test::evp("AES-256-CTR", c.key, c.counter, c.data);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(out[t], t % 2 ? ecb : ctr_ref) << t;
}

TEST(Concurrency, OneShotFromSeveralThreads) {
  REQUIRE_DEVICE();
  std::mt19937_64 rng(test::seed() + 2);
  std::vector<Case> cases;
  for (int t = 0; t < kThreads; ++t) cases.push_back(make_case(rng, 16));
  std::vector<Bytes> out(kThreads);
  in_threads([&](int t) {
    DeviceBuffer buf(cases[t].data), ctr(cases[t].counter);
    // The length is in bytes here, not blocks, and buf is both input and output.
    EXPECT_EQ(ctr_encrypt_gpu(cases[t].key.data(), ctr.get(), buf.get(),
                              cases[t].data.size(), buf.get()), 1);
    out[t] = buf.download();
  });
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(out[t], test::evp("AES-128-CTR", cases[t].key, cases[t].counter, cases[t].data));
}

TEST(Concurrency, DestroyRightAfterQueuing) {
  REQUIRE_DEVICE();
  std::mt19937_64 rng(test::seed() + 3);
  const Case c = make_case(rng, 24);
  DeviceBuffer in(c.data), ctr(c.counter), out(c.data.size());
  cudaStream_t s;
  cudaStreamCreate(&s);
  {
    AES aes(c.key.data(), 24);
    aes.encrypt_ctr(ctr.get(), in.get(), out.get(), kBlocks, s);
  }  // cudaFree in the destructor waits for the kernel
  EXPECT_EQ(out.download(), test::evp("AES-192-CTR", c.key, c.counter, c.data));
  cudaStreamDestroy(s);
}

}  // namespace
