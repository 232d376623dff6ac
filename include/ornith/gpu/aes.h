// The GPU AES key object: an AES-128/192/256 encryption key schedule held in
// host memory and in device memory, with ECB and CTR encryption that queue a
// kernel on a CUDA stream and return at once.
//
// This header needs no CUDA header: it declares the stream handle the way the
// CUDA runtime declares it, so either may come first.
//
// Errors: the object's CUDA calls (allocation, copy, launch, release) report
// nothing to the caller; as in CUDA's own convention their errors stay with
// the runtime. On a GPU build that is the library's own copy of the CUDA
// runtime, linked in with hidden symbols, so the caller's cudaGetLastError
// and cudaPeekAtLastError do not see them: not a failed allocation or copy of
// the round keys, nor a launch the runtime refused (no device, no kernel
// image for the GPU, an empty grid). Only errors of the device context, a
// fault while a kernel runs (e.g. a pointer the device cannot use), reach the
// caller: its next synchronising call (cudaStreamSynchronize,
// cudaDeviceSynchronize, cudaMemcpy) returns them, and they are sticky. On
// the emulated device the library and the caller share one runtime, so there
// cudaGetLastError does see every error. What a caller can rely on: a null
// |deviceRoundKeys| after construction means the allocation failed; a kernel
// fault shows in its own synchronisation; a refused launch writes no output.
// ctr_encrypt_gpu reports all of these failures by its result.
#ifndef ORNITH_GPU_AES_H
#define ORNITH_GPU_AES_H

#include "ornith/export.h"

struct CUstream_st;
typedef struct CUstream_st *cudaStream_t;

class ORNITH_EXPORT AES {
 public:
  // AES::AES keys a new object from |key| (host memory) and |keySize|, which
  // is a key length in bytes (16, 24, 32) or in bits (128, 192, 256), compared
  // for equality. Any other size throws std::invalid_argument with the message
  // "Invalid AES key size: " followed by |keySize| in unsigned decimal; nothing
  // is allocated then. Allocates 240 bytes of device memory and copies the
  // schedule there; if the allocation fails, |deviceRoundKeys| stays null and
  // nothing is reported (see Errors above).
  AES(const void *key, unsigned int keySize);

  // AES::~AES releases the device copy of the schedule with cudaFree, which
  // waits for all work queued on the device to finish; its result is not
  // examined. The device buffer is freed, not wiped. Then it overwrites the
  // host schedule |roundKeys| with zeros (OPENSSL_cleanse, which the compiler
  // cannot drop), so no expanded key stays in the object's storage.
  ~AES();

  // The object owns its device buffer, so it is neither copied nor moved.
  AES(const AES &) = delete;
  AES &operator=(const AES &) = delete;

  // makeKey re-keys the object, with the same size rule and exception as the
  // constructor. A rejected size changes nothing. The new schedule overwrites
  // the old one in place; after a shorter key the words past its schedule
  // still hold the previous key's (until the destructor wipes them). The
  // device buffer is reused and all 240 bytes are copied again. The caller
  // must not re-key while a kernel launched with this object may still run.
  void makeKey(const void *key, unsigned int keySize);

  // ExpandKey writes the schedule for a |keyBits| key (128, 192 or 256) into
  // |roundKeys| in the kernel's form: round keys 0 and Nr byte-swapped (their
  // bytes in FIPS-197 order in memory), the others big-endian words. Sets
  // |rounds|. Other lengths convert the first 32 key bytes into words 0 to 7
  // and leave |rounds| unchanged. Touches no device memory.
  void ExpandKey(const unsigned char *key, unsigned int keyBits);

  // ExpandKeyBigEndian writes the FIPS-197 schedule words w[0..4Nr+3] into
  // |roundKeys| as big-endian integers (first byte most significant) and sets
  // |rounds|. Words after 4Nr+3 are left as they were. A |keyBits| other than
  // 128, 192 and 256 converts the first 32 key bytes into words 0 to 7 and
  // leaves |rounds| unchanged.
  void ExpandKeyBigEndian(const unsigned char *key, unsigned int keyBits);

  // encrypt_ecb queues the ECB encryption of |n| 16-byte blocks from |in| to
  // |out| on |stream| (null: the default stream) and returns without waiting.
  // |in| and |out| must be device-accessible (device memory, or host memory
  // mapped for the device), 4-byte aligned, 16*n bytes long, and either equal
  // or disjoint. Nothing is checked and nothing reported (see Errors above): a
  // pointer the device cannot use or a misaligned one makes the kernel fault,
  // which the caller's next synchronising call reports. n = 0 launches an
  // empty grid, which the runtime refuses with cudaErrorInvalidConfiguration
  // (visible to the caller only on the emulated device); nothing is written.
  // |in|, |out| and the key object must stay valid until the work has run on
  // |stream|.
  void encrypt_ecb(const void *in, void *out, unsigned long n,
                   cudaStream_t stream) const;

  // encrypt is encrypt_ecb with n = 1.
  void encrypt(const void *in, void *out, cudaStream_t stream) const;

  // encrypt_ctr queues CTR mode over |n| blocks: block i of |out| becomes
  // block i of |in| XOR the encryption of (|counter| + i) mod 2^128, the
  // 16-byte counter block read as a big-endian integer. |counter| is read by
  // the device byte by byte (any alignment) and never modified; it must not
  // lie inside |out|. Same memory rules as encrypt_ecb for |in| and |out|.
  // |counter|, |in|, |out| and the key object must stay valid until the work
  // has run on |stream|. Decryption is the same call.
  void encrypt_ctr(const void *counter, void *in, void *out, unsigned long n,
                   cudaStream_t stream) const;

  // Number of rounds: 10, 12 or 14 once keyed.
  unsigned int rounds;
  // Host schedule, 4*(rounds+1) words in use, in the form ExpandKey writes.
  unsigned int roundKeys[60];
  // Device copy of all 60 words of |roundKeys|.
  unsigned int *deviceRoundKeys;
};

#endif
