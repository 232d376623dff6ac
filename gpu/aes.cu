// The GPU AES key object, its ECB and CTR operations, and the AES tables.
#include "ornith/gpu/aes.h"

#include <cuda_runtime.h>
#include <openssl/crypto.h>

#include <stdexcept>
#include <string>

#include "aes_kernel.cuh"
#include "aes_math.h"
#include "byte_order.h"
#include "counter.h"
#include "launch.h"
#include "ornith/gpu/tables.h"
#include "tuning.h"

unsigned int Te0[256] = {ORNITH_TABLE(ORNITH_TE0)};
unsigned int Te1[256] = {ORNITH_TABLE(ORNITH_TE1)};
unsigned int Te2[256] = {ORNITH_TABLE(ORNITH_TE2)};
unsigned int Te3[256] = {ORNITH_TABLE(ORNITH_TE3)};
unsigned int Te4[256] = {ORNITH_TABLE(ORNITH_TE4)};
unsigned int Td0[256] = {ORNITH_TABLE(ORNITH_TD0)};
unsigned int Td1[256] = {ORNITH_TABLE(ORNITH_TD1)};
unsigned int Td2[256] = {ORNITH_TABLE(ORNITH_TD2)};
unsigned int Td3[256] = {ORNITH_TABLE(ORNITH_TD3)};
unsigned int Td4[256] = {ORNITH_TABLE(ORNITH_TD4)};

// nvcc 11.8 gives this anonymous namespace a unique name with external
// linkage, and this file is built with default visibility (see
// OrnithLibrary.cmake): the helpers are hidden so that none is exported.
#pragma GCC visibility push(hidden)
namespace {

using ornith::aes_math::rcon_word;
using ornith::load_be32_bytes;
using ornith::state_word;
// The round constants x^i, i = 0..9, in the most significant byte.
const unsigned int rcon[10] = {rcon_word(0), rcon_word(1), rcon_word(2),
                               rcon_word(3), rcon_word(4), rcon_word(5),
                               rcon_word(6), rcon_word(7), rcon_word(8),
                               rcon_word(9)};

constexpr unsigned kScheduleWords = 60;
constexpr unsigned kScheduleBytes = kScheduleWords * sizeof(unsigned int);
static_assert(kScheduleBytes == 240, "the device schedule is 240 bytes");

// The key-size message calls std::to_string through a pointer, so that it
// stays an out-of-line function: its instance is one of the library's
// exported symbols.
std::string (*const volatile to_decimal)(unsigned) = std::to_string;

// Key length in bits for a key size given in bytes or bits; 0 if invalid.
unsigned key_bits(unsigned int size) {
  switch (size) {
    case 16: case 128: return 128;
    case 24: case 192: return 192;
    case 32: case 256: return 256;
    default: return 0;
  }
}

// SubWord(RotWord(t)) and SubWord(t), with Te4 as the S-box.
unsigned sub_rot_word(unsigned t) {
  return (Te4[(t >> 16) & 0xff] & 0xff000000) ^
         (Te4[(t >> 8) & 0xff] & 0x00ff0000) ^ (Te4[t & 0xff] & 0x0000ff00) ^
         (Te4[t >> 24] & 0x000000ff);
}
unsigned sub_word(unsigned t) {
  return (Te4[t >> 24] & 0xff000000) ^ (Te4[(t >> 16) & 0xff] & 0x00ff0000) ^
         (Te4[(t >> 8) & 0xff] & 0x0000ff00) ^ (Te4[t & 0xff] & 0x000000ff);
}

// Picks the kernel instance for |rounds| and launches it over |n| blocks;
// an unknown round count launches nothing.
template <class Loader, class Storer>
void dispatch(unsigned rounds, Loader load, Storer store, unsigned int *rk,
              unsigned long n, cudaStream_t stream) {
  const dim3 grid(ornith::grid_blocks(n)), block(ornith::kThreadsPerBlock);
  switch (rounds) {
    case 10:
      ornith::launch(AES_encrypt<10, Loader, Storer>, grid, block, stream, load,
                     store, rk, n);
      break;
    case 12:
      ornith::launch(AES_encrypt<12, Loader, Storer>, grid, block, stream, load,
                     store, rk, n);
      break;
    case 14:
      ornith::launch(AES_encrypt<14, Loader, Storer>, grid, block, stream, load,
                     store, rk, n);
      break;
    default:
      break;
  }
}

}  // namespace
#pragma GCC visibility pop

AES::AES(const void *key, unsigned int keySize)
    : rounds(0), deviceRoundKeys(nullptr) {
  makeKey(key, keySize);
}

AES::~AES() {
  if (deviceRoundKeys != nullptr) cudaFree(deviceRoundKeys);
  OPENSSL_cleanse(roundKeys, sizeof roundKeys);
}

void AES::makeKey(const void *key, unsigned int keySize) {
  const unsigned bits = key_bits(keySize);
  if (bits == 0)
    throw std::invalid_argument("Invalid AES key size: " +
                                to_decimal(keySize));
  ExpandKey(static_cast<const unsigned char *>(key), bits);
  if (deviceRoundKeys == nullptr)
    cudaMalloc(reinterpret_cast<void **>(&deviceRoundKeys), kScheduleBytes);
  cudaMemcpy(deviceRoundKeys, roundKeys, kScheduleBytes, cudaMemcpyHostToDevice);
}

void AES::ExpandKey(const unsigned char *key, unsigned int keyBits) {
  ExpandKeyBigEndian(key, keyBits);
  // Unknown length (0 included, which key_bits also answers): no schedule.
  if (keyBits == 0 || key_bits(keyBits) != keyBits) return;
  for (unsigned w = 0; w < 4; ++w) {
    roundKeys[w] = state_word(roundKeys[w]);
    roundKeys[4 * rounds + w] = state_word(roundKeys[4 * rounds + w]);
  }
}

void AES::ExpandKeyBigEndian(const unsigned char *key, unsigned int keyBits) {
  unsigned *w = roundKeys;
  for (unsigned i = 0; i < 4; ++i) w[i] = load_be32_bytes(key + 4 * i);
  if (keyBits == 128) {
    for (unsigned i = 0; i < 10; ++i, w += 4) {
      w[4] = w[0] ^ sub_rot_word(w[3]) ^ rcon[i];
      w[5] = w[1] ^ w[4];
      w[6] = w[2] ^ w[5];
      w[7] = w[3] ^ w[6];
    }
    rounds = 10;
    return;
  }
  for (unsigned i = 4; i < 6; ++i) w[i] = load_be32_bytes(key + 4 * i);
  if (keyBits == 192) {
    for (unsigned i = 0;; ++i, w += 6) {
      w[6] = w[0] ^ sub_rot_word(w[5]) ^ rcon[i];
      w[7] = w[1] ^ w[6];
      w[8] = w[2] ^ w[7];
      w[9] = w[3] ^ w[8];
      if (i == 7) break;
      w[10] = w[4] ^ w[9];
      w[11] = w[5] ^ w[10];
    }
    rounds = 12;
    return;
  }
  for (unsigned i = 6; i < 8; ++i) w[i] = load_be32_bytes(key + 4 * i);
  if (keyBits == 256) {
    for (unsigned i = 0;; ++i, w += 8) {
      w[8] = w[0] ^ sub_rot_word(w[7]) ^ rcon[i];
      w[9] = w[1] ^ w[8];
      w[10] = w[2] ^ w[9];
      w[11] = w[3] ^ w[10];
      if (i == 6) break;
      w[12] = w[4] ^ sub_word(w[11]);
      w[13] = w[5] ^ w[12];
      w[14] = w[6] ^ w[13];
      w[15] = w[7] ^ w[14];
    }
    rounds = 14;
  }
}

void AES::encrypt_ecb(const void *in, void *out, unsigned long n,
                      cudaStream_t stream) const {
  auto load = [in] __device__(unsigned long i, unsigned int *s) {
    const unsigned int *p = static_cast<const unsigned int *>(in) + 4 * i;
    s[0] = p[0], s[1] = p[1], s[2] = p[2], s[3] = p[3];
  };
  auto store = [out] __device__(unsigned int *s, unsigned long i) {
    unsigned int *p = static_cast<unsigned int *>(out) + 4 * i;
    p[0] = s[0], p[1] = s[1], p[2] = s[2], p[3] = s[3];
  };
  dispatch(rounds, load, store, deviceRoundKeys, n, stream);
}

void AES::encrypt(const void *in, void *out, cudaStream_t stream) const {
  encrypt_ecb(in, out, 1, stream);
}

void AES::encrypt_ctr(const void *counter, void *in, void *out,
                      unsigned long n, cudaStream_t stream) const {
  auto load = [counter] __device__(unsigned long i, unsigned int *s) {
    ornith::counter_block(static_cast<const unsigned char *>(counter), i, s);
  };
  auto store = [out, in] __device__(unsigned int *s, unsigned long i) {
    unsigned int *o = static_cast<unsigned int *>(out) + 4 * i;
    const unsigned int *x = static_cast<const unsigned int *>(in) + 4 * i;
#pragma unroll
    for (int k = 0; k < 4; ++k) o[k] = x[k] ^ s[k];
  };
  dispatch(rounds, load, store, deviceRoundKeys, n, stream);
}
