// The taint check: a forward data-flow analysis over an entry's basic
// blocks. Each register (and the carry flag) holds whether its value may
// depend on a secret, and on which load, so that a finding can say where
// the secret came from; and, for addresses, which module variable it may
// point into. Both only grow at a block's entry, so the iteration ends.
#include "taint.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <sstream>

#include "ir.h"

namespace ptx {
namespace taint {

const char *kind_name(Kind kind) {
  switch (kind) {
    case Kind::SecretAddress: return "secret address";
    case Kind::SecretBranch: return "secret branch";
    case Kind::SecretGuard: return "secret guard";
  }
  return "?";
}

std::string format(const Finding &f) {
  return f.entry + ": PTX line " + std::to_string(f.line) + ": " + kind_name(f.kind) + ": " +
         f.text + ": " + f.why;
}

namespace {

constexpr int kPublic = INT_MAX;  // Value::secret of a public value
constexpr int kNoBase = -1;       // Value::base: no module variable
constexpr int kManyBases = -2;    // Value::base: more than one

// What a register may hold: |secret| is the index of a secret load it may
// depend on (the first such in the code) or kPublic; |base| the module
// variable whose address it may be derived from.
struct Value {
  int secret = kPublic;
  int base = kNoBase;
  bool operator==(const Value &o) const { return secret == o.secret && base == o.base; }
};

Value join(Value a, Value b) {
  Value r;
  r.secret = std::min(a.secret, b.secret);
  r.base = a.base == b.base || b.base == kNoBase ? a.base : a.base == kNoBase ? b.base : kManyBases;
  return r;
}

// Registers by index, then the carry flag.
using State = std::vector<Value>;

// How an instruction moves secrets. Every opcode is named here: one
// without a rule is an error, never public.
enum class Rule { Load, Store, Branch, Return, Compute };

Rule rule_of(const Instruction &ins) {
  switch (ins.op) {
    case Op::Ld: return Rule::Load;
    case Op::St: return Rule::Store;
    case Op::Bra: return Rule::Branch;
    case Op::Ret: return Rule::Return;
    case Op::Cvta:
    case Op::Mov:
    case Op::Add:
    case Op::Sub:
    case Op::MulLo:
    case Op::MulHi:
    case Op::MulWide:
    case Op::MadLo:
    case Op::MadHi:
    case Op::MadWide:
    case Op::And:
    case Op::Or:
    case Op::Xor:
    case Op::Not:
    case Op::Shl:
    case Op::Shr:
    case Op::Bfe:
    case Op::Bfi:
    case Op::Prmt:
    case Op::Cvt:
    case Op::Setp:
    case Op::Selp:
    case Op::Shf: return Rule::Compute;
  }
  throw Error("PTX line " + std::to_string(ins.line) + ": the taint check has no rule for: " +
              ins.text);
}

// The opcode as written (ld.global.nc.u32), without the guard.
std::string mnemonic(const Instruction &ins) {
  std::istringstream words(ins.text);
  std::string w;
  words >> w;
  if (!w.empty() && w[0] == '@') words >> w;
  return w;
}

class Analysis {
 public:
  Analysis(const Module &module, const Entry &entry) : module_(module), entry_(entry) {
    for (const Instruction &ins : entry.code) rule_of(ins);  // no rule: an error up front
    carry_ = entry.register_bits.size();
  }

  std::vector<Finding> run() {
    split_blocks();
    std::vector<State> in(blocks_.size());
    std::vector<bool> reached(blocks_.size(), false);
    std::vector<bool> queued(blocks_.size(), false);
    std::deque<std::size_t> work;
    if (!blocks_.empty()) {
      in[0].assign(carry_ + 1, Value{});
      reached[0] = queued[0] = true;
      work.push_back(0);
    }
    while (!work.empty()) {
      const std::size_t b = work.front();
      work.pop_front();
      queued[b] = false;
      State s = in[b];
      for (std::size_t i = blocks_[b].first; i < blocks_[b].second; ++i) step(s, i, nullptr);
      for (const std::size_t next : successors(b)) {
        State merged = s;
        if (reached[next])
          for (std::size_t r = 0; r < merged.size(); ++r) merged[r] = join(in[next][r], s[r]);
        if (reached[next] && merged == in[next]) continue;
        in[next] = std::move(merged);
        reached[next] = true;
        if (!queued[next]) work.push_back(next);
        queued[next] = true;
      }
    }
    std::vector<Finding> findings;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      if (!reached[b]) continue;
      State s = in[b];
      for (std::size_t i = blocks_[b].first; i < blocks_[b].second; ++i) step(s, i, &findings);
    }
    return findings;
  }

 private:
  // Basic blocks as [first, end) instruction ranges: a block starts at a
  // branch target and after every branch or return.
  void split_blocks() {
    const std::size_t n = entry_.code.size();
    std::vector<bool> leader(n + 1, false);
    leader[0] = true;
    for (std::size_t i = 0; i < n; ++i) {
      const Instruction &ins = entry_.code[i];
      if (ins.op == Op::Bra) leader[static_cast<std::size_t>(ins.target)] = true;
      if (ins.op == Op::Bra || ins.op == Op::Ret) leader[i + 1] = true;
    }
    block_of_.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (leader[i]) blocks_.push_back({i, i});
      block_of_[i] = blocks_.size() - 1;
      blocks_.back().second = i + 1;
    }
  }

  std::vector<std::size_t> successors(std::size_t b) const {
    const std::size_t last = blocks_[b].second - 1;
    const Instruction &ins = entry_.code[last];
    const std::size_t n = entry_.code.size();
    std::vector<std::size_t> out;
    // Past the last instruction a thread has no flow to follow (the
    // interpreter's error).
    const std::size_t target = static_cast<std::size_t>(ins.target);
    if (ins.op == Op::Bra && target < n) out.push_back(block_of_[target]);
    const bool falls = (ins.op != Op::Bra && ins.op != Op::Ret) || ins.guard >= 0;
    if (falls && last + 1 < n) out.push_back(block_of_[last + 1]);
    return out;
  }

  Value value(const State &s, const Operand &o) const {
    switch (o.kind) {
      case Operand::Reg: return s[static_cast<std::size_t>(o.reg)];
      case Operand::Symbol: return Value{kPublic, o.symbol};
      case Operand::Address: {
        Value v = o.reg >= 0 ? s[static_cast<std::size_t>(o.reg)] : Value{};
        if (o.symbol >= 0) v.base = o.symbol;
        return v;
      }
      case Operand::Imm:
      case Operand::Sreg: return Value{};
    }
    throw Error("the taint check has no rule for an operand of kind " + std::to_string(o.kind));
  }

  // Writes |v| to register |reg| (or the carry flag). A predicated write
  // may not happen: the old value stays possible, and which of the two it
  // is depends on the guard.
  void write(State &s, std::size_t reg, Value v, const Instruction &ins) const {
    if (ins.guard >= 0) {
      v = join(v, s[reg]);
      v.secret = std::min(v.secret, s[static_cast<std::size_t>(ins.guard)].secret);
    }
    s[reg] = v;
  }

  std::string name(int reg) const { return entry_.register_names.at(static_cast<std::size_t>(reg)); }

  // "a secret loaded at line N"
  std::string source(const Value &v) const {
    return "a secret loaded at line " +
           std::to_string(entry_.code[static_cast<std::size_t>(v.secret)].line);
  }

  void report(std::vector<Finding> *findings, Kind kind, const Instruction &ins, const Value &v,
              const std::string &why) const {
    Finding f;
    f.kind = kind;
    f.entry = entry_.name;
    f.line = ins.line;
    f.text = ins.text;
    f.why = why;
    f.secret_line = entry_.code[static_cast<std::size_t>(v.secret)].line;
    if (v.base >= 0) f.base = module_.variables[static_cast<std::size_t>(v.base)].name;
    findings->push_back(f);
  }

  // Moves |s| over instruction |i|; with |findings|, reports what it finds.
  void step(State &s, std::size_t i, std::vector<Finding> *findings) const {
    const Instruction &ins = entry_.code[i];
    const Rule rule = rule_of(ins);
    const Value guard = ins.guard >= 0 ? s[static_cast<std::size_t>(ins.guard)] : Value{};
    const bool secret_guard = guard.secret != kPublic;
    if (findings && secret_guard) {
      const std::string on = name(ins.guard) + ", which depends on " + source(guard);
      if (rule == Rule::Load || rule == Rule::Store)
        report(findings, Kind::SecretGuard, ins, guard, mnemonic(ins) + " guarded by " + on);
      if (rule == Rule::Branch || rule == Rule::Return)
        report(findings, Kind::SecretBranch, ins, guard,
               (rule == Rule::Branch ? "branch on " : "return on ") + on);
    }
    switch (rule) {
      case Rule::Load:
      case Rule::Store: {
        const Operand &a = ins.src[0];
        const Value address = value(s, a);
        if (findings && address.secret != kPublic) {
          const std::string into =
              address.base >= 0
                  ? " (into " + module_.variables[static_cast<std::size_t>(address.base)].name + ")"
                  : "";
          report(findings, Kind::SecretAddress, ins, address,
                 mnemonic(ins) + " address " + name(a.reg) + into + " depends on " + source(address));
        }
        if (rule == Rule::Load) {
          const Value loaded{ins.space == Space::Param ? kPublic : static_cast<int>(i), kNoBase};
          for (const Operand &d : ins.dst) write(s, static_cast<std::size_t>(d.reg), loaded, ins);
        }
        return;
      }
      case Rule::Branch:
      case Rule::Return: return;
      case Rule::Compute: {
        Value v;
        for (const Operand &o : ins.src) v.secret = std::min(v.secret, value(s, o).secret);
        if (ins.carry_in) v.secret = std::min(v.secret, s[carry_].secret);
        // Addresses: a copy keeps its variable, a sum any of its operands'.
        if (ins.op == Op::Mov || ins.op == Op::Cvta) v.base = value(s, ins.src[0]).base;
        if (ins.op == Op::Add || ins.op == Op::Sub)
          for (const Operand &o : ins.src) v = join(v, Value{kPublic, value(s, o).base});
        if (ins.carry_out) write(s, carry_, Value{v.secret, kNoBase}, ins);
        for (const Operand &d : ins.dst) write(s, static_cast<std::size_t>(d.reg), v, ins);
        return;
      }
    }
  }

  const Module &module_;
  const Entry &entry_;
  std::size_t carry_ = 0;  // the carry flag's index in a State
  std::vector<std::pair<std::size_t, std::size_t>> blocks_;
  std::vector<std::size_t> block_of_;  // by instruction
};

}  // namespace

std::vector<Finding> check(const Module &module, const Entry &entry) {
  return Analysis(module, entry).run();
}

}  // namespace taint
}  // namespace ptx
