// DeviceCipher (device_cipher.h): the strategy of each kernel.
#include "device_cipher.h"

#include <cuda_runtime.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "ornith/gpu/aes.h"

namespace ornith {
namespace {

// The library's own table kernel, on its key object.
class TablesCipher final : public DeviceCipher {
 public:
  TablesCipher(const unsigned char *key, size_t key_bytes)
      : key_bytes_(key_bytes), aes_(key, static_cast<unsigned>(key_bytes)) {}
  ~TablesCipher() override {
    // ~AES frees the device schedule without wiping it: replace it with an
    // all-zero key's first. ~AES wipes the host copy.
    if (aes_.deviceRoundKeys) {
      const unsigned char zeros[32] = {};
      aes_.makeKey(zeros, static_cast<unsigned>(key_bytes_));
    }
  }
  // held says whether the device holds the schedule: the library reports no
  // failure of its allocation or upload, so it is read back.
  bool held() const {
    if (!aes_.deviceRoundKeys) return false;
    unsigned char back[sizeof aes_.roundKeys];
    const bool same = cudaMemcpy(back, aes_.deviceRoundKeys, sizeof back, cudaMemcpyDeviceToHost) == cudaSuccess &&
                      std::memcmp(back, aes_.roundKeys, sizeof back) == 0;
    volatile unsigned char *wipe = back;
    for (size_t i = 0; i < sizeof back; ++i) wipe[i] = 0;
    return same;
  }
  Kernel kernel() const override { return Kernel::kTables; }
  void encrypt(Mode mode, const unsigned char *device_counter, const unsigned char *in, unsigned char *out,
               size_t blocks, cudaStream_t stream) override {
    if (mode == Mode::kCtr)
      aes_.encrypt_ctr(device_counter, const_cast<unsigned char *>(in), out, blocks, stream);
    else
      aes_.encrypt_ecb(in, out, blocks, stream);
  }

 private:
  size_t key_bytes_;
  AES aes_;
};

}  // namespace

std::unique_ptr<DeviceCipher> DeviceCipher::make(Kernel kernel, const unsigned char *key, size_t key_bytes) {
  if (key_bytes != 16 && key_bytes != 24 && key_bytes != 32)
    throw std::invalid_argument("an AES key has 16, 24 or 32 bytes, not " + std::to_string(key_bytes));
  if (kernel != Kernel::kTables)
    throw std::invalid_argument(std::string("the ") + kernel_name(kernel) + " kernel is not in this build");
  std::unique_ptr<TablesCipher> c(new TablesCipher(key, key_bytes));
  if (!c->held()) return nullptr;
  return c;
}

}  // namespace ornith
