// ornith::bitsliced: AES-128/192/256 encryption on the device in ECB and CTR
// by a bitsliced kernel, which keeps no table and makes no memory access,
// branch or predicate that depends on the key, the counter or the data.
// Its addresses and branches depend only on the block count and the thread's
// position (the PTX taint check, ptx/, proves it on the built kernel).
//
// The schedule is the library's own, the device copy of a GPU key object
// (AES::deviceRoundKeys, in the form AES::ExpandKey writes); the counter
// form is the library's (gpu/counter.h): the 16-byte counter block advanced
// as one big-endian number.
//
// This header needs no CUDA header.
#ifndef ORNITH_BITSLICED_BITSLICED_H
#define ORNITH_BITSLICED_BITSLICED_H

#include <cstddef>

struct CUstream_st;
typedef struct CUstream_st *cudaStream_t;

namespace ornith::bitsliced {

// encrypt_ecb queues the ECB encryption of |blocks| 16-byte blocks from |in|
// to |out| on |stream| and returns at once; encrypt_ctr queues CTR mode: block
// i of |out| is block i of |in| XOR the encryption of (counter + i) mod
// 2^128, the 16 bytes at |counter| read by the device (any alignment) as a
// big-endian number. |keys| is a schedule of |rounds| rounds in device memory
// in the form AES::ExpandKey writes (AES::deviceRoundKeys); |in| and
// |out| are device memory, 16-byte aligned, equal or disjoint. blocks = 0
// queues nothing. A round count other than 10, 12 and 14 throws
// std::invalid_argument; a refused launch is the runtime's error
// (cudaGetLastError); a bad pointer faults on the device.
void encrypt_ecb(unsigned rounds, const unsigned *keys, const unsigned char *in, unsigned char *out,
                 std::size_t blocks, cudaStream_t stream);
void encrypt_ctr(unsigned rounds, const unsigned *keys, const unsigned char *counter,
                 const unsigned char *in, unsigned char *out, std::size_t blocks,
                 cudaStream_t stream);

}  // namespace ornith::bitsliced

#endif  // ORNITH_BITSLICED_BITSLICED_H
