// ornith::bitsliced::slice_schedule: a key schedule in the form the bitsliced
// kernel reads, each round key bit spread to a whole word, so that adding a
// round key to the state is one XOR a slice. Host code; needs no CUDA header
// and cannot fail.
#ifndef ORNITH_BITSLICED_SCHEDULE_H
#define ORNITH_BITSLICED_SCHEDULE_H

#include <cstddef>

namespace ornith::bitsliced {

// The slices of a round key (of the state): 16 bytes of 8 bits.
constexpr unsigned kKeySlices = 128;
// What the kernel's S-boxes leave out of every byte (sbox<false>): the
// affine constant, added with the round keys instead.
constexpr unsigned kAffineConstant = 0x63;

// sliced_words: the words of the sliced form of a |rounds|-round schedule.
constexpr std::size_t sliced_words(unsigned rounds) { return (rounds + 1) * std::size_t{kKeySlices}; }

// slice_schedule writes sliced_words(rounds) words at |sliced| from the
// schedule |keys| of |rounds| rounds ((rounds + 1) * 4 words, the form
// AES::ExpandKey writes: the first and last round keys in state form, byte
// b in byte b % 4 of word b / 4; the middle ones' words big-endian). Word
// 128r + 8b + k is all ones where bit k of byte b of round key r is set and
// zero otherwise; the round keys after the first have the affine constant
// added to every byte. ShiftRows moves a constant that every byte has
// nowhere, and MixColumns maps it to itself (2 + 3 + 1 + 1 = 1), so each
// round's output is the true one plus it until the next round key takes it
// out. The words are as secret as the key: the caller wipes them.
inline void slice_schedule(unsigned rounds, const unsigned *keys, unsigned *sliced) {
  for (unsigned r = 0; r <= rounds; ++r) {
    const bool big_endian = r != 0 && r != rounds;
    const unsigned constant = r == 0 ? 0 : kAffineConstant * 0x01010101u;
    for (unsigned i = 0; i < kKeySlices; ++i) {
      const unsigned byte = i / 8, bit = i % 8;
      const unsigned at = 8 * (big_endian ? 3 - byte % 4 : byte % 4) + bit;
      const unsigned word = keys[4 * r + byte / 4] ^ constant;
      sliced[kKeySlices * r + i] = 0u - ((word >> at) & 1u);
    }
  }
}

}  // namespace ornith::bitsliced

#endif  // ORNITH_BITSLICED_SCHEDULE_H
