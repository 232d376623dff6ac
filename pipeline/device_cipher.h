// ornith::DeviceCipher: one key on the device and the kernel that encrypts
// with it, behind one seam, so that the pipeline and the bindings run either
// kernel (ornith::Kernel, modes.h) the same way.
//
// This header needs neither a CUDA nor an OpenSSL header.
#ifndef ORNITH_PIPELINE_DEVICE_CIPHER_H
#define ORNITH_PIPELINE_DEVICE_CIPHER_H

#include <cstddef>
#include <memory>
#include <string>

#include "modes.h"

struct CUstream_st;
typedef struct CUstream_st *cudaStream_t;

namespace ornith {

class DeviceCipher {
 public:
  // make keys a cipher for |kernel| from |key| (16, 24 or 32 bytes, host
  // memory; std::invalid_argument otherwise, or for a kernel this build does
  // not have). It returns null when the device refused the round keys'
  // allocation or upload (found by reading them back); then, if |why| is not
  // null, *why names that step and its error, for the caller's message
  // ("allocating the device round keys: ...", "uploading the round keys to
  // the device: ...", "reading back the device round keys: ..."). The object
  // keeps no pointer to |key|.
  static std::unique_ptr<DeviceCipher> make(Kernel kernel, const unsigned char *key, size_t key_bytes,
                                            std::string *why = nullptr);
  // ~DeviceCipher overwrites its round keys on the device and on the host
  // before it releases them; it waits for the device.
  virtual ~DeviceCipher() = default;

  virtual Kernel kernel() const = 0;
  // encrypt queues |blocks| blocks from |in| to |out| (device memory, the
  // same or disjoint, 16-byte aligned) on |stream| and returns at once. CTR:
  // |device_counter| is the counter block of the first block, in device
  // memory, read by the kernel; ECB ignores it. A refused launch is the
  // runtime's error (cudaGetLastError); nothing is reported here.
  virtual void encrypt(Mode mode, const unsigned char *device_counter, const unsigned char *in,
                       unsigned char *out, size_t blocks, cudaStream_t stream) = 0;
};

}  // namespace ornith

#endif  // ORNITH_PIPELINE_DEVICE_CIPHER_H
