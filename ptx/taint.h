// ptx::taint: the constant-time check of a parsed PTX entry. Values are
// secret or public: kernel parameters (ld.param), special registers,
// immediates and the addresses of module variables are public; every value
// loaded from any other state space is secret (the key, the round keys, the
// counter and the data all come from memory), and a store needs no model of
// memory, since every later load is secret anyway. Secrecy flows from the
// sources of each instruction to its destinations (the carry flag of
// add.cc / addc included) over the whole control-flow graph, to a fixpoint.
// A predicated computing instruction is a select: its destination depends
// on the guard too. What the check reports is what makes time or the memory
// traffic depend on a secret: an address, a branch or the guard of a load,
// store, branch or return.
#ifndef ORNITH_TESTS_PTX_TAINT_H
#define ORNITH_TESTS_PTX_TAINT_H

#include <string>
#include <vector>

#include "ptx.h"

namespace ptx {
namespace taint {

enum class Kind {
  SecretAddress,  // a load or store at an address that depends on a secret
  SecretBranch,   // a conditional branch or return on a secret predicate
  SecretGuard,    // a load or store guarded by a secret predicate
};

// kind_name: "secret address", "secret branch", "secret guard".
const char *kind_name(Kind kind);

struct Finding {
  Kind kind;
  std::string entry;
  int line = 0;         // of the instruction
  std::string text;     // the instruction as written
  std::string why;      // e.g. "ld.global address %rd7 depends on a secret loaded at line 123"
  int secret_line = 0;  // a load whose value the address or predicate depends on
  std::string base;     // the module variable the address points into, or empty
};

// Finding as one line: "ENTRY: PTX line N: KIND: TEXT: WHY".
std::string format(const Finding &finding);

// check returns the findings of |entry| of |module|, in instruction order,
// at most one per instruction and kind. Instructions no path reaches are
// not checked. Throws ptx::Error naming the PTX line of an instruction it
// has no rule for.
std::vector<Finding> check(const Module &module, const Entry &entry);

}  // namespace taint
}  // namespace ptx

#endif
