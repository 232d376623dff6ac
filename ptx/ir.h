// The decoded form of a PTX instruction, shared by the parser and the
// interpreter.
#ifndef ORNITH_TESTS_PTX_IR_H
#define ORNITH_TESTS_PTX_IR_H

#include <cstdint>
#include <string>
#include <vector>

#include "ptx.h"

namespace ptx {

enum class Op {
  Ld, St, Cvta, Mov, Add, Sub, MulLo, MulHi, MulWide, MadLo, MadHi, MadWide,
  And, Or, Xor, Not, Shl, Shr, Bfe, Bfi, Prmt, Cvt, Setp, Selp, Bra, Ret,
  Shf
};

enum class Space { None, Global, Param };
enum class Cmp { Eq, Ne, Lt, Le, Gt, Ge };

// An integer type: width in bits (1 for .pred) and signedness.
struct Type {
  unsigned bits = 0;
  bool is_signed = false;
};

// Special registers of a one-dimensional launch, .x .y .z each.
enum Special { kTid = 0, kNtid = 3, kCtaid = 6, kNctaid = 9 };

struct Operand {
  enum Kind { Reg, Imm, Sreg, Symbol, Address } kind = Imm;
  int reg = -1;          // Reg; Address: base register or -1
  std::uint64_t imm = 0;  // Imm; Address: offset (two's complement)
  int sreg = 0;          // Sreg: Special + component
  int symbol = -1;       // Symbol; Address: variable index, or -1
  int param = -1;        // Address in .param space: parameter index
};

struct Instruction {
  Op op;
  int line = 0;
  Type type;        // the instruction's type (the destination's for cvt)
  Type from;        // cvt: the source type
  Space space = Space::None;
  bool read_only = false;  // ld.global.nc: the non-coherent read-only path
  Cmp cmp = Cmp::Eq;
  int guard = -1;    // predicate register, or -1
  bool guard_negated = false;
  int target = -1;   // bra: instruction index
  bool carry_in = false;   // addc, subc: add in (subtract) the carry flag
  bool carry_out = false;  // .cc: write the carry flag
  bool left = false, wrap = false;  // shf: .l or .r, .wrap or .clamp
  std::string text;  // the statement as written, for messages
  std::vector<Operand> dst;  // several for vector loads
  std::vector<Operand> src;  // several for vector stores (then the address)
};

// Register widths of an entry, by register index.
struct RegisterFile {
  std::vector<unsigned> bits;
};

}  // namespace ptx

#endif
