// DeviceCipher (device_cipher.h): the strategy of each kernel.
#include "device_cipher.h"

#include <cuda_runtime.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "bitsliced.h"
#include "ornith/gpu/aes.h"

namespace ornith {
namespace {

// The library's key object, whose device schedule both kernels read.
class KeyedCipher : public DeviceCipher {
 public:
  KeyedCipher(const unsigned char *key, size_t key_bytes)
      : key_bytes_(key_bytes), aes_(key, static_cast<unsigned>(key_bytes)) {}
  ~KeyedCipher() override {
    // ~AES frees the device schedule without wiping it: replace it with an
    // all-zero key's first. ~AES wipes the host copy.
    if (aes_.deviceRoundKeys) {
      const unsigned char zeros[32] = {};
      aes_.makeKey(zeros, static_cast<unsigned>(key_bytes_));
    }
  }
  // missing says why the device does not hold the schedule, or is empty
  // when it does: the library reports no failure of its allocation or
  // upload, so the schedule is read back.
  std::string missing() const {
    if (!aes_.deviceRoundKeys) return "allocating the device round keys: the device refused";
    unsigned char back[sizeof aes_.roundKeys];
    const cudaError_t e = cudaMemcpy(back, aes_.deviceRoundKeys, sizeof back, cudaMemcpyDeviceToHost);
    const bool same = e == cudaSuccess && std::memcmp(back, aes_.roundKeys, sizeof back) == 0;
    volatile unsigned char *wipe = back;
    for (size_t i = 0; i < sizeof back; ++i) wipe[i] = 0;
    if (e != cudaSuccess)
      return std::string("reading back the device round keys: ") + cudaGetErrorString(e) + " (error " +
             std::to_string(static_cast<int>(e)) + ")";
    if (!same) return "uploading the round keys to the device: the device does not hold them";
    return "";
  }

 protected:
  size_t key_bytes_;
  AES aes_;
};

// The library's own table kernel, on its key object.
class TablesCipher final : public KeyedCipher {
 public:
  using KeyedCipher::KeyedCipher;
  Kernel kernel() const override { return Kernel::kTables; }
  void encrypt(Mode mode, const unsigned char *device_counter, const unsigned char *in, unsigned char *out,
               size_t blocks, cudaStream_t stream) override {
    if (mode == Mode::kCtr)
      aes_.encrypt_ctr(device_counter, const_cast<unsigned char *>(in), out, blocks, stream);
    else
      aes_.encrypt_ecb(in, out, blocks, stream);
  }
};

// The bitsliced kernel (bitsliced/), on the same device schedule.
class BitslicedCipher final : public KeyedCipher {
 public:
  using KeyedCipher::KeyedCipher;
  Kernel kernel() const override { return Kernel::kBitsliced; }
  void encrypt(Mode mode, const unsigned char *device_counter, const unsigned char *in, unsigned char *out,
               size_t blocks, cudaStream_t stream) override {
    if (mode == Mode::kCtr)
      bitsliced::encrypt_ctr(aes_.rounds, aes_.deviceRoundKeys, device_counter, in, out, blocks, stream);
    else
      bitsliced::encrypt_ecb(aes_.rounds, aes_.deviceRoundKeys, in, out, blocks, stream);
  }
};

}  // namespace

std::unique_ptr<DeviceCipher> DeviceCipher::make(Kernel kernel, const unsigned char *key, size_t key_bytes,
                                                 std::string *why) {
  if (key_bytes != 16 && key_bytes != 24 && key_bytes != 32)
    throw std::invalid_argument("an AES key has 16, 24 or 32 bytes, not " + std::to_string(key_bytes));
  std::unique_ptr<KeyedCipher> c;
  if (kernel == Kernel::kBitsliced)
    c.reset(new BitslicedCipher(key, key_bytes));
  else
    c.reset(new TablesCipher(key, key_bytes));
  const std::string missing = c->missing();
  if (missing.empty()) return c;
  if (why) *why = missing;
  return nullptr;
}

}  // namespace ornith
