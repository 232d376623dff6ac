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

#include "bitsliced.h"
#include "ornith/gpu/aes.h"
#include "run.h"

int main(int argc, char **argv) {
  const model::Run run = model::parse_run(argc, argv, "model_bitsliced_kernel");
  AES aes(run.key.data(), run.bits);
  model::DeviceRun d;
  if (!d.upload(run, aes.deviceRoundKeys)) return 1;
  if (run.ctr)
    ornith::bitsliced::encrypt_ctr(aes.rounds, aes.deviceRoundKeys, d.counter, d.in, d.out, run.n, nullptr);
  else
    ornith::bitsliced::encrypt_ecb(aes.rounds, aes.deviceRoundKeys, d.in, d.out, run.n, nullptr);
  return d.finish(run);
}
