// ornith::bitsliced: AES-128/192/256 encryption on the device in ECB and CTR
// by a bitsliced kernel, which keeps no table and makes no memory access,
// branch or predicate that depends on the key, the counter or the data.
// Its addresses and branches depend only on the block count and the thread's
// position (the PTX taint check, ptx/, proves it on the built kernel).
//
// The round keys are the library's own schedule (AES::ExpandKey's form, as a
// key object holds it in AES::roundKeys), sliced on the host and copied to
// the device once (SlicedSchedule); the counter form is the library's
// (gpu/counter.h): the 16-byte counter block advanced as one big-endian
// number.
//
// This header needs no CUDA header.
#ifndef ORNITH_BITSLICED_BITSLICED_H
#define ORNITH_BITSLICED_BITSLICED_H

#include <cstddef>
#include <string>

#include "schedule.h"

struct CUstream_st;
typedef struct CUstream_st *cudaStream_t;

namespace ornith::bitsliced {

// SlicedSchedule: the sliced form of a schedule (schedule.h) in device
// memory, which the kernel reads.
class SlicedSchedule {
 public:
  // Slices the schedule |keys| of |rounds| rounds (host memory, the form
  // AES::ExpandKey writes) and copies it to the device; the host copy is
  // wiped. A round count other than 10, 12 and 14 throws
  // std::invalid_argument. A failed allocation or copy leaves device() null
  // or the copy unusable and says so in error(), naming the runtime's error.
  SlicedSchedule(unsigned rounds, const unsigned *keys);
  // Waits for the device's queued work (every stream), then overwrites the
  // device copy with zeros and frees it.
  ~SlicedSchedule();
  SlicedSchedule(const SlicedSchedule &) = delete;
  SlicedSchedule &operator=(const SlicedSchedule &) = delete;

  const unsigned *device() const { return device_; }
  // error: why the device does not hold the sliced schedule; empty when it
  // does.
  const std::string &error() const { return error_; }

 private:
  unsigned *device_ = nullptr;
  std::size_t bytes_ = 0;
  std::string error_;
};

// encrypt_ecb queues the ECB encryption of |blocks| 16-byte blocks from |in|
// to |out| on |stream| and returns at once; encrypt_ctr queues CTR mode: block
// i of |out| is block i of |in| XOR the encryption of (counter + i) mod
// 2^128, the 16 bytes at |counter| read by the device (any alignment) as a
// big-endian number. |sliced| is a sliced schedule of |rounds| rounds in
// device memory (SlicedSchedule::device(), or slice_schedule's words copied
// there), 16-byte aligned; |in| and |out| are device memory, 16-byte
// aligned, equal or disjoint. blocks = 0 queues nothing. A round count other
// than 10, 12 and 14 throws std::invalid_argument; a refused launch is the
// runtime's error (cudaGetLastError); a bad pointer faults on the device.
void encrypt_ecb(unsigned rounds, const unsigned *sliced, const unsigned char *in, unsigned char *out,
                 std::size_t blocks, cudaStream_t stream);
void encrypt_ctr(unsigned rounds, const unsigned *sliced, const unsigned char *counter,
                 const unsigned char *in, unsigned char *out, std::size_t blocks,
                 cudaStream_t stream);

}  // namespace ornith::bitsliced

#endif  // ORNITH_BITSLICED_BITSLICED_H
