// ornith::Mode, ornith::Kernel: the modes of AES that the pipeline runs and
// the device kernels it can run them with. The one home of these names for
// the pipeline, the tools built on it and the provider.
//
// This header needs nothing but the standard library.
#ifndef ORNITH_PIPELINE_MODES_H
#define ORNITH_PIPELINE_MODES_H

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace ornith {

// kBlockBytes: the AES block, in bytes.
constexpr std::size_t kBlockBytes = 16;

// Mode: ECB, or CTR with the whole 16-byte counter block advanced as one
// big-endian number.
enum class Mode { kEcb, kCtr };

// Kernel: the device code that encrypts a piece. kTables is libornith's own
// table kernel (AES::encrypt_ecb / encrypt_ctr); its memory accesses depend
// on the key and the data. kBitsliced keeps no table and makes no memory
// access or branch that depends on them.
enum class Kernel { kBitsliced, kTables };

// kDefaultKernel: what the pipeline runs when the caller does not choose:
// the bitsliced kernel, exact against OpenSSL on the emulated device, in the
// PTX harness and on the GPU model, and faster there than the tables kernel:
// AES-128-CTR at 0.359 cycles per block on SM75_RTX2060 (steady at two
// waves) and 0.299 on SM6_TITANX (its third wave's own cost), against the
// tables kernel's 1.302 and 2.231 at steady state
// (bench/model/results/steady.md, shown in docs/performance.md).
constexpr Kernel kDefaultKernel = Kernel::kBitsliced;

// kernel_name: "bitsliced" or "tables", the names the tools and the
// provider's parameter take.
inline const char *kernel_name(Kernel k) { return k == Kernel::kBitsliced ? "bitsliced" : "tables"; }

// parse_kernel sets |*k| from a kernel's name and returns true; for any
// other text (null included) it returns false and leaves |*k| alone.
inline bool parse_kernel(const char *name, Kernel *k) {
  if (name == nullptr) return false;
  for (Kernel each : {Kernel::kBitsliced, Kernel::kTables})
    if (std::strcmp(name, kernel_name(each)) == 0) {
      *k = each;
      return true;
    }
  return false;
}

}  // namespace ornith

#endif  // ORNITH_PIPELINE_MODES_H
