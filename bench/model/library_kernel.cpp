// model_library_kernel: one launch of the library's kernel for the GPU
// model's throughput figures (bench/model/model_throughput.py).
//
//   model_library_kernel ecb|ctr BITS BLOCKS
// encrypts BLOCKS pseudo-random blocks with a pseudo-random BITS-bit key
// through the key object (encrypt_ecb, or encrypt_ctr from a counter whose
// low half carries inside the range), apart, in one launch; checks the
// result against OpenSSL's EVP and prints "result: exact" or "result:
// FAILED" with the first differing byte (exit status 1). The inputs are
// those of model_shared_tables for the same arguments.
#include <cuda_runtime.h>

#include "ornith/gpu/aes.h"
#include "run.h"

int main(int argc, char **argv) {
  const model::Run run = model::parse_run(argc, argv, "model_library_kernel");
  AES aes(run.key.data(), run.bits);
  model::DeviceRun d;
  if (!d.upload(run, aes.deviceRoundKeys)) return 1;
  if (run.ctr)
    aes.encrypt_ctr(d.counter, d.in, d.out, run.n, nullptr);
  else
    aes.encrypt_ecb(d.in, d.out, run.n, nullptr);
  return d.finish(run);
}
