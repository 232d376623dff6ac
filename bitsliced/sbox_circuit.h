// ornith::bitsliced::sbox: the AES S-box as a Boolean circuit on bit slices,
// the 115-gate circuit of J. Boyar and R. Peralta (32 AND, 79 XOR, 4 XNOR;
// "A new combinational logic minimization technique with applications to
// cryptology", SEA 2010): a linear top layer of 23 XORs, a shared nonlinear
// middle (the inversion in GF(2^8) through GF(2^4)) and a linear bottom
// layer. A word of type W holds one bit of each of its lanes' bytes, so one
// evaluation computes the S-box of as many bytes as W has lanes, with no
// table and no data-dependent access or branch. It cannot fail. The
// static_assert below checks it against the S-box's definition
// (gpu/aes_math.h) on all 256 inputs.
#ifndef ORNITH_BITSLICED_SBOX_CIRCUIT_H
#define ORNITH_BITSLICED_SBOX_CIRCUIT_H

#include <cuda_runtime.h>

#include "gpu/aes_math.h"

namespace ornith::bitsliced {

// sbox writes the slices of S(byte) to y[0..7] from the eight slices x[0..7]
// of byte (x[k]: bit k of each lane's byte, bit 0 the least significant). W
// has the operators ^, & and ~. Without |Constant|, the slices of S(byte) XOR
// 0x63, the affine constant, which saves the circuit's four NOT gates (the
// kernel adds it with the round keys).
template <bool Constant = true, class W>
__host__ __device__ __forceinline__ constexpr void sbox(const W *x, W *y) {
  // The circuit numbers the input bits x0..x7 and the output bits s0..s7
  // from the most significant.
  const W x0 = x[7], x1 = x[6], x2 = x[5], x3 = x[4], x4 = x[3], x5 = x[2], x6 = x[1], x7 = x[0];
  // Top linear layer.
  const W y14 = x3 ^ x5, y13 = x0 ^ x6, y9 = x0 ^ x3, y8 = x0 ^ x5, t0 = x1 ^ x2;
  const W y1 = t0 ^ x7, y4 = y1 ^ x3, y12 = y13 ^ y14, y2 = y1 ^ x0, y5 = y1 ^ x6;
  const W y3 = y5 ^ y8, t1 = x4 ^ y12, y15 = t1 ^ x5, y20 = t1 ^ x1, y6 = y15 ^ x7;
  const W y10 = y15 ^ t0, y11 = y20 ^ y9, y7 = x7 ^ y11, y17 = y10 ^ y11, y19 = y10 ^ y8;
  const W y16 = t0 ^ y11, y21 = y13 ^ y16, y18 = x0 ^ y16;
  // Nonlinear middle.
  const W t2 = y12 & y15, t3 = y3 & y6, t4 = t3 ^ t2, t5 = y4 & x7, t6 = t5 ^ t2;
  const W t7 = y13 & y16, t8 = y5 & y1, t9 = t8 ^ t7, t10 = y2 & y7, t11 = t10 ^ t7;
  const W t12 = y9 & y11, t13 = y14 & y17, t14 = t13 ^ t12, t15 = y8 & y10, t16 = t15 ^ t12;
  const W t17 = t4 ^ t14, t18 = t6 ^ t16, t19 = t9 ^ t14, t20 = t11 ^ t16, t21 = t17 ^ y20;
  const W t22 = t18 ^ y19, t23 = t19 ^ y21, t24 = t20 ^ y18, t25 = t21 ^ t22, t26 = t21 & t23;
  const W t27 = t24 ^ t26, t28 = t25 & t27, t29 = t28 ^ t22, t30 = t23 ^ t24, t31 = t22 ^ t26;
  const W t32 = t31 & t30, t33 = t32 ^ t24, t34 = t23 ^ t33, t35 = t27 ^ t33, t36 = t24 & t35;
  const W t37 = t36 ^ t34, t38 = t27 ^ t36, t39 = t29 & t38, t40 = t25 ^ t39, t41 = t40 ^ t37;
  const W t42 = t29 ^ t33, t43 = t29 ^ t40, t44 = t33 ^ t37, t45 = t42 ^ t41;
  const W z0 = t44 & y15, z1 = t37 & y6, z2 = t33 & x7, z3 = t43 & y16, z4 = t40 & y1;
  const W z5 = t29 & y7, z6 = t42 & y11, z7 = t45 & y17, z8 = t41 & y10, z9 = t44 & y12;
  const W z10 = t37 & y3, z11 = t33 & y4, z12 = t43 & y13, z13 = t40 & y5, z14 = t29 & y2;
  const W z15 = t42 & y9, z16 = t45 & y14, z17 = t41 & y8;
  // Bottom linear layer.
  const W t46 = z15 ^ z16, t47 = z10 ^ z11, t48 = z5 ^ z13, t49 = z9 ^ z10, t50 = z2 ^ z12;
  const W t51 = z2 ^ z5, t52 = z7 ^ z8, t53 = z0 ^ z3, t54 = z6 ^ z7, t55 = z16 ^ z17;
  const W t56 = z12 ^ t48, t57 = t50 ^ t53, t58 = z4 ^ t46, t59 = z3 ^ t54, t60 = t46 ^ t57;
  const W t61 = z14 ^ t57, t62 = t52 ^ t58, t63 = t49 ^ t58, t64 = z4 ^ t59, t65 = t61 ^ t62;
  const W t66 = z1 ^ t63, t67 = t64 ^ t65;
  const W s3 = t53 ^ t66;
  y[7] = t59 ^ t63;  // s0
  y[6] = t64 ^ s3;   // s1, inverted below
  y[5] = t55 ^ t67;  // s2, inverted below
  y[4] = s3;
  y[3] = t51 ^ t66;  // s4
  y[2] = t47 ^ t65;  // s5
  y[1] = t56 ^ t62;  // s6, inverted below
  y[0] = t48 ^ t60;  // s7, inverted below
  // The bits of 0x63.
  if constexpr (Constant) y[6] = ~y[6], y[5] = ~y[5], y[1] = ~y[1], y[0] = ~y[0];
}

// kAffineConstant: what sbox<false> leaves out of every byte.
constexpr unsigned kAffineConstant = 0x63;

// sbox_is_aes: the circuit on 32-lane words, all 256 bytes in 8 evaluations,
// against aes_math::sbox (without the constant: against it XOR 0x63).
template <bool Constant>
constexpr bool sbox_is_aes() {
  for (unsigned batch = 0; batch < 8; ++batch) {
    unsigned x[8] = {}, y[8] = {};
    for (unsigned lane = 0; lane < 32; ++lane)
      for (unsigned k = 0; k < 8; ++k) x[k] |= (((32 * batch + lane) >> k) & 1u) << lane;
    sbox<Constant>(x, y);
    for (unsigned lane = 0; lane < 32; ++lane) {
      unsigned out = Constant ? 0 : kAffineConstant;
      for (unsigned k = 0; k < 8; ++k) out ^= ((y[k] >> lane) & 1u) << k;
      if (out != aes_math::sbox(static_cast<std::uint8_t>(32 * batch + lane))) return false;
    }
  }
  return true;
}
static_assert(sbox_is_aes<true>() && sbox_is_aes<false>(), "the circuit is the AES S-box");

}  // namespace ornith::bitsliced

#endif  // ORNITH_BITSLICED_SBOX_CIRCUIT_H
