// ornith::bitsliced::sbox: the AES S-box as a Boolean circuit on bit slices,
// the 113-gate circuit of J. Boyar and R. Peralta (32 AND, 77 XOR, 4 XNOR:
// "A new combinational logic minimization technique with applications to
// cryptology", SEA 2010, and "A depth-16 circuit for the AES S-box", 2011):
// a linear top layer, a shared nonlinear middle (the inversion in GF(2^4)^2)
// and a linear bottom layer. Word W holds one bit of each of its lanes'
// bytes, so one evaluation computes the S-box of as many bytes as W has
// bits, with no table and no data-dependent access or branch. It cannot fail.
#ifndef ORNITH_BITSLICED_SBOX_CIRCUIT_H
#define ORNITH_BITSLICED_SBOX_CIRCUIT_H

#include <cuda_runtime.h>

namespace ornith::bitsliced {

// sbox replaces the eight slices x[0..7] (x[k]: bit k of each lane's byte,
// bit 0 the least significant) by the slices of S(byte), written to y[0..7].
// x and y may be the same array.
template <class W>
__host__ __device__ __forceinline__ void sbox(const W *x, W *y) {
  // The circuit numbers the input bits U0..U7 and the output bits S0..S7
  // from the most significant.
  const W U0 = x[7], U1 = x[6], U2 = x[5], U3 = x[4], U4 = x[3], U5 = x[2], U6 = x[1], U7 = x[0];
  // Top linear layer.
  const W T1 = U0 ^ U3, T2 = U0 ^ U5, T3 = U0 ^ U6, T4 = U3 ^ U5, T5 = U4 ^ U6;
  const W T6 = T1 ^ T5, T7 = U1 ^ U2, T8 = U7 ^ T6, T9 = U7 ^ T7, T10 = T6 ^ T7;
  const W T11 = U1 ^ U5, T12 = U2 ^ U5, T13 = T3 ^ T4, T14 = T6 ^ T11, T15 = T5 ^ T11;
  const W T16 = T5 ^ T12, T17 = T9 ^ T16, T18 = U3 ^ U7, T19 = T7 ^ T18, T20 = T1 ^ T19;
  const W T21 = U6 ^ U7, T22 = T7 ^ T21, T23 = T2 ^ T22, T24 = T2 ^ T10, T25 = T20 ^ T17;
  const W T26 = T3 ^ T16, T27 = T1 ^ T12;
  // Nonlinear middle.
  const W M1 = T13 & T6, M2 = T23 & T8, M3 = T14 ^ M1, M4 = T19 & U7, M5 = M4 ^ M1;
  const W M6 = T3 & T16, M7 = T22 & T9, M8 = T26 ^ M6, M9 = T20 & T17, M10 = M9 ^ M6;
  const W M11 = T1 & T15, M12 = T4 & T27, M13 = M12 ^ M11, M14 = T2 & T10, M15 = M14 ^ M11;
  const W M16 = M3 ^ M2, M17 = M5 ^ T24, M18 = M8 ^ M7, M19 = M10 ^ M15, M20 = M16 ^ M13;
  const W M21 = M17 ^ M15, M22 = M18 ^ M13, M23 = M19 ^ T25, M24 = M22 ^ M23, M25 = M22 & M20;
  const W M26 = M21 ^ M25, M27 = M20 ^ M21, M28 = M23 ^ M25, M29 = M28 & M27, M30 = M26 & M24;
  const W M31 = M20 & M23, M32 = M27 & M31, M33 = M27 ^ M25, M34 = M21 & M22, M35 = M24 & M34;
  const W M36 = M24 ^ M25, M37 = M21 ^ M29, M38 = M32 ^ M33, M39 = M23 ^ M30, M40 = M35 ^ M36;
  const W M41 = M38 ^ M40, M42 = M37 ^ M39, M43 = M37 ^ M38, M44 = M39 ^ M40, M45 = M42 ^ M41;
  const W M46 = M44 & T6, M47 = M40 & T8, M48 = M39 & U7, M49 = M43 & T16, M50 = M38 & T9;
  const W M51 = M37 & T17, M52 = M42 & T15, M53 = M45 & T27, M54 = M41 & T10, M55 = M44 & T13;
  const W M56 = M40 & T23, M57 = M39 & T19, M58 = M43 & T3, M59 = M38 & T22, M60 = M37 & T20;
  const W M61 = M42 & T1, M62 = M45 & T4, M63 = M41 & T2;
  // Bottom linear layer.
  const W L0 = M61 ^ M62, L1 = M50 ^ M56, L2 = M46 ^ M48, L3 = M47 ^ M55, L4 = M54 ^ M58;
  const W L5 = M49 ^ M61, L6 = M62 ^ L5, L7 = M46 ^ L3, L8 = M51 ^ M59, L9 = M52 ^ M53;
  const W L10 = M53 ^ L4, L11 = M60 ^ L2, L12 = M48 ^ M51, L13 = M50 ^ L0, L14 = M52 ^ M61;
  const W L15 = M55 ^ L1, L16 = M56 ^ L0, L17 = M57 ^ L1, L18 = M58 ^ L8, L19 = M63 ^ L4;
  const W L20 = L0 ^ L1, L21 = L1 ^ L7, L22 = L3 ^ L12, L23 = L18 ^ L2, L24 = L15 ^ L9;
  const W L25 = L6 ^ L10, L26 = L7 ^ L9, L27 = L8 ^ L10, L28 = L11 ^ L14, L29 = L11 ^ L17;
  y[7] = L6 ^ L24;
  y[6] = ~(L16 ^ L26);
  y[5] = ~(L19 ^ L28);
  y[4] = L6 ^ L21;
  y[3] = L20 ^ L22;
  y[2] = L25 ^ L29;
  y[1] = ~(L13 ^ L27);
  y[0] = ~(L6 ^ L23);
}

}  // namespace ornith::bitsliced

#endif  // ORNITH_BITSLICED_SBOX_CIRCUIT_H
