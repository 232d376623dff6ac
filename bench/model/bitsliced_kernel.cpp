// model_bitsliced_kernel: one launch of the bitsliced kernel (bitsliced/)
// for the GPU model's throughput figures (bench/model/model_throughput.py).
//
//   model_bitsliced_kernel ecb|ctr BITS BLOCKS
// encrypts BLOCKS pseudo-random blocks with a pseudo-random BITS-bit key, on
// the schedule of the library's key object, apart, in one launch; checks the
// result against OpenSSL's EVP and prints "result: exact" or "result:
// FAILED" with the first differing byte (exit status 1). The inputs are
// those of model_library_kernel for the same arguments.
#include <cuda_runtime.h>

#include <cstdio>
#include <vector>

#include "bitsliced.h"
#include "ornith/gpu/aes.h"
#include "run.h"

int main(int argc, char **argv) {
  const model::Run run = model::parse_run(argc, argv, "model_bitsliced_kernel");
  const std::vector<unsigned char> &data = run.data;

  AES aes(run.key.data(), run.bits);
  if (aes.deviceRoundKeys == nullptr) {
    std::fprintf(stderr, "the key object's device allocation failed\n");
    return 1;
  }
  unsigned char *din = nullptr, *dout = nullptr, *dcounter = nullptr;
  if (!model::ok(cudaMalloc(&din, data.size()), "cudaMalloc") ||
      !model::ok(cudaMalloc(&dout, data.size()), "cudaMalloc") ||
      !model::ok(cudaMalloc(&dcounter, sizeof run.iv), "cudaMalloc"))
    return 1;
  cudaMemcpy(din, data.data(), data.size(), cudaMemcpyHostToDevice);
  cudaMemcpy(dcounter, run.iv, sizeof run.iv, cudaMemcpyHostToDevice);
  if (run.ctr)
    ornith::bitsliced::encrypt_ctr(aes.rounds, aes.deviceRoundKeys, dcounter, din, dout, run.n, nullptr);
  else
    ornith::bitsliced::encrypt_ecb(aes.rounds, aes.deviceRoundKeys, din, dout, run.n, nullptr);
  if (!model::ok(cudaDeviceSynchronize(), "kernel")) return 1;
  std::vector<unsigned char> got(data.size());
  if (!model::ok(cudaMemcpy(got.data(), dout, got.size(), cudaMemcpyDeviceToHost), "cudaMemcpy")) return 1;

  return model::check_run(run, got);
}
