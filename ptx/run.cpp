// Executing an entry: the memory of regions, the parameter block, and one
// interpreter loop per device thread, the grid's blocks shared out over CPU
// threads.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "ir.h"

namespace ptx {

// ---- Memory -----------------------------------------------------------

namespace {
constexpr std::uint64_t kGap = 0x10000;  // unmapped bytes after every region

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}
}  // namespace

Memory::Memory(const Module &module) {
  // Only .global variables get a region; the other state spaces have no address here, so
  // address_of throws for them.
  for (const Variable &v : module.variables)
    if (v.space == "global") variables_[v.name] = allocate(v.init, v.name);
}

std::uint64_t Memory::allocate(const std::vector<std::uint8_t> &bytes, const std::string &name) {
  regions_.push_back(Region{next_, name, bytes});
  // Rounds the step up to a multiple of 256, so bases stay 256-byte aligned and rising, which the
  // binary search in below needs. A 5-byte region advances next_ by 0x10100; an empty one still
  // advances it by 0x10000, so no two regions share a base.
  next_ += (bytes.size() + kGap + 0xff) & ~std::uint64_t{0xff};
  return regions_.back().base;
}

template <typename Self>
auto Memory::below(Self &self, std::uint64_t address) {
  // Regions are in address order.
  auto it = std::upper_bound(self.regions_.begin(), self.regions_.end(), address,
                             [](std::uint64_t a, const Region &r) { return a < r.base; });
  // An address in the gap after a region still yields that region, so the caller must check the
  // offset against its size.
  return it == self.regions_.begin() ? nullptr : &*(it - 1);
}

std::vector<std::uint8_t> Memory::read(std::uint64_t address) const {
  const Region *r = below(*this, address);
  // Only an exact base is accepted, unlike in at, because the result is the whole region.
  if (!r || r->base != address) throw Error("address " + hex(address) + " is not a region's start");
  return r->bytes;
}

std::uint64_t Memory::address_of(const std::string &variable) const {
  const auto it = variables_.find(variable);
  if (it == variables_.end()) throw Error("no global variable " + variable);
  return it->second;
}

// Worker threads call this at the same time and without a lock, so nothing may call allocate while
// a run is in progress.
std::uint8_t *Memory::at(std::uint64_t address, std::uint64_t size, const std::string &what) {
  Region *r = below(*this, address);
  if (!r) throw Error(what + ": address " + hex(address) + " is outside every region");
  const std::uint64_t off = address - r->base;
  // The offset is tested first so that the subtraction cannot wrap, and address + size is never
  // formed, so it cannot overflow. With 8 bytes in the region, 8 bytes at offset 4 fail because
  // only 4 remain.
  if (off > r->bytes.size() || r->bytes.size() - off < size)
    throw Error(what + ": " + std::to_string(size) + " bytes at " + hex(address) +
                " are outside every region (offset " + std::to_string(off) + " in " + r->name +
                " of " + std::to_string(r->bytes.size()) + " bytes)");
  return r->bytes.data() + off;
}

// ---- Parameter block ----------------------------------------------------

ParamBlock::ParamBlock(const Entry &entry)
    : entry_(entry), bytes_(entry.param_bytes, 0), set_(entry.params.size(), false) {}

ParamBlock &ParamBlock::set(std::size_t index, const std::vector<std::uint64_t> &values) {
  if (index >= entry_.params.size())
    throw Error(entry_.name + " has no parameter " + std::to_string(index));
  const Param &p = entry_.params[index];
  // Sizes must match exactly: a 24-byte parameter takes three words, and one whose size is not a
  // multiple of 8 is refused whatever is given.
  if (p.size != 8 * values.size())
    throw Error(p.name + " is " + std::to_string(p.size) + " bytes, given " +
                std::to_string(8 * values.size()));
  std::memcpy(bytes_.data() + p.offset, values.data(), p.size);
  set_[index] = true;
  return *this;
}

std::vector<std::uint8_t> ParamBlock::bytes() const {
  for (std::size_t i = 0; i < set_.size(); ++i)
    if (!set_[i]) throw Error(entry_.params[i].name + " was not set");
  return bytes_;
}

// ---- Interpreter ----------------------------------------------------------

namespace {

// Bounds a kernel that loops forever; reaching it is an Error, not a normal end.
constexpr std::uint64_t kMaxSteps = std::uint64_t{1} << 32;  // per device thread

std::uint64_t mask(unsigned bits) {
  // Shifting a 64-bit value by 64 is undefined in C++, hence the separate case for full width.
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// The low |bits| of |v|, sign- or zero-extended to 64 bits.
std::uint64_t extend(std::uint64_t v, unsigned bits, bool is_signed) {
  v &= mask(bits);
  // At 8 bits signed, 0x80 becomes 0xffffffffffffff80, while unsigned it stays 0x80. A 64-bit
  // value has no higher bits to fill.
  if (is_signed && bits < 64 && (v >> (bits - 1) & 1)) v |= ~mask(bits);
  return v;
}

std::int64_t as_signed(std::uint64_t v, unsigned bits) {
  return static_cast<std::int64_t>(extend(v, bits, true));
}

// Interprets device threads one at a time. Each CPU worker owns one Thread and calls run on it
// again and again: registers and carry are reset for each device thread, while recorded accesses
// pile up until take_accesses. The entry, launch, memory, symbols and parameters are held by
// reference and must outlive it.
class Thread {
 public:
  Thread(const Entry &entry, const Launch &launch, Memory &memory,
         const std::vector<std::uint64_t> &symbols, const std::vector<std::uint8_t> &params)
      : entry_(entry), launch_(launch), memory_(memory), symbols_(symbols), params_(params),
        regs_(entry.register_bits.size()) {}

  // The accesses recorded so far (traced runs), handed over.
  std::vector<Access> take_accesses() { return std::move(accesses_); }

  // Runs thread |tid| of block |ctaid|; returns the instructions executed.
  std::uint64_t run(unsigned ctaid, unsigned tid) {
    ctaid_ = ctaid;
    tid_ = tid;
    std::fill(regs_.begin(), regs_.end(), 0);
    carry_ = false;
    std::uint64_t steps = 0;
    for (std::size_t pc = 0;;) {
      // Tested before the fetch, so it also catches a branch to a label placed after the last
      // instruction.
      if (pc >= entry_.code.size())
        throw Error(entry_.name + ": thread ran past the last instruction");
      // Counted before the guard is tested, so an instruction skipped by its guard counts too, and
      // a loop made only of such instructions still hits the limit.
      if (++steps > kMaxSteps) throw Error(entry_.name + ": thread did not finish");
      const Instruction &ins = entry_.code[pc];
      // Advanced before execution, so that a taken branch can simply overwrite it.
      ++pc;
      // Skips when the predicate bit equals the negation flag: @p with p = 0, or @!p with p = 1.
      if (ins.guard >= 0 && ((regs_[static_cast<std::size_t>(ins.guard)] & 1) == ins.guard_negated))
        continue;
      try {
        if (ins.op == Op::Ret) return steps;
        if (ins.op == Op::Bra) {
          pc = static_cast<std::size_t>(ins.target);
          continue;
        }
        execute(ins);
      } catch (const Error &e) {
        // Helpers throw without knowing where they are; the PTX line and the thread's position are
        // added here once for all of them.
        throw Error("PTX line " + std::to_string(ins.line) + ": " + e.what() + " (block " +
                    std::to_string(ctaid_) + ", thread " + std::to_string(tid_) + ")");
      }
    }
  }

 private:
  std::uint64_t value(const Operand &o) const {
    switch (o.kind) {
      case Operand::Reg: return regs_[static_cast<std::size_t>(o.reg)];
      case Operand::Imm: return o.imm;
      case Operand::Symbol: return symbols_[static_cast<std::size_t>(o.symbol)];
      case Operand::Sreg: {
        // Relies on each register group starting at a multiple of 3, with component 0 being x. The
        // grid has one dimension, so the other two components read as 0 for an index and 1 for a
        // size.
        const int component = o.sreg % 3;
        switch (o.sreg - component) {
          case kTid: return component == 0 ? tid_ : 0;
          case kNtid: return component == 0 ? launch_.block : 1;
          case kCtaid: return component == 0 ? ctaid_ : 0;
          default: return component == 0 ? launch_.grid : 1;
        }
      }
      case Operand::Address: break;
    }
    throw Error("an address is not a value");
  }

  // Writes |v|, of type |t|, to register |o|: extended by the type's
  // signedness to the register's width.
  void write(const Operand &o, std::uint64_t v, Type t) {
    const unsigned bits = entry_.register_bits[static_cast<std::size_t>(o.reg)];
    // Extension comes before the cut to the register's width: a signed 8-bit 0x80 loaded into a
    // 32-bit register gives 0xffffff80, an unsigned one 0x80. Registers therefore never hold bits
    // above their declared width.
    regs_[static_cast<std::size_t>(o.reg)] = extend(v, t.bits, t.is_signed) & mask(bits);
  }

  // Turns the address operand into a host pointer valid for |size| bytes, or throws. Parameters
  // resolve into the launch's block, everything else through Memory::at.
  std::uint8_t *address(const Instruction &ins, std::uint64_t size) {
    const Operand &a = ins.src[0];
    const char *what = ins.op == Op::Ld ? "load" : "store";
    if (ins.space == Space::Param) {
      if (ins.op == Op::St) throw Error("stores to .param are not supported");
      if (a.param < 0) throw Error("a .param access needs a parameter name");
      const Param &p = entry_.params[static_cast<std::size_t>(a.param)];
      const std::uint64_t off = p.offset + a.imm;
      // Checked against the one parameter, not the whole block, so an offset cannot reach a
      // neighbouring parameter.
      if (a.imm > p.size || p.size - a.imm < size)
        throw Error(std::string(what) + " outside parameter " + p.name);
      // The cast only serves the shared return type: stores to .param were refused above, so the
      // block, which all workers share, is never written.
      return const_cast<std::uint8_t *>(params_.data()) + off;
    }
    // The sum is modulo 2^64, so a negative offset held in two's complement works.
    std::uint64_t addr = a.imm;
    if (a.reg >= 0) addr += regs_[static_cast<std::size_t>(a.reg)];
    if (a.symbol >= 0) addr += symbols_[static_cast<std::size_t>(a.symbol)];
    address_of_last_ = addr;
    // |size| covers all lanes, so a load of four 32-bit lanes must be 16-byte aligned, not just 4.
    if (addr % size != 0)
      throw Error(std::string("misaligned ") + what + " of " + std::to_string(size) +
                  " bytes at " + hex(addr));
    return memory_.at(addr, size, std::string(what) + " .global");
  }

  void memory_op(const Instruction &ins) {
    const unsigned bytes = ins.type.bits / 8;
    // A store's src[0] is the address, and its values start at src[1].
    const std::size_t lanes = ins.op == Op::Ld ? ins.dst.size() : ins.src.size() - 1;
    std::uint8_t *p = address(ins, bytes * lanes);
    // Recorded after address has succeeded, so a faulting access leaves no entry; a vector access
    // is one entry of its full size.
    if (launch_.trace && ins.space == Space::Global)
      accesses_.push_back(
          Access{ctaid_, tid_, ins.op == Op::St, address_of_last_, bytes * lanes, ins.read_only});
    for (std::size_t i = 0; i < lanes; ++i) {
      if (ins.op == Op::Ld) {
        // Must start at zero, as the copy fills only the low |bytes| bytes.
        std::uint64_t v = 0;
        std::memcpy(&v, p + i * bytes, bytes);  // little-endian host
        write(ins.dst[i], v, ins.type);
      } else {
        const std::uint64_t v = value(ins.src[i + 1]);
        std::memcpy(p + i * bytes, &v, bytes);
      }
    }
  }

  void execute(const Instruction &ins) {
    const unsigned w = ins.type.bits;
    const bool s = ins.type.is_signed;
    // Cuts operands to the instruction's width, since a register may be wider than the type.
    // Operands of another width are read with value instead.
    auto src = [&](std::size_t i) { return value(ins.src[i]) & mask(w); };
    auto out = [&](std::uint64_t v) { write(ins.dst[0], v, ins.type); };
    switch (ins.op) {
      case Op::Ld:
      case Op::St: memory_op(ins); return;
      case Op::Cvta:  // generic and global addresses are the same here
      case Op::Mov: out(value(ins.src[0])); return;
      case Op::Add:
      case Op::Sub: {
        // Both in 128 bits: bit |w| of the result is the carry out (the
        // borrow for sub), the operands being below 2^w.
        const unsigned __int128 a = src(0), b = src(1), c = ins.carry_in && carry_;
        // At 32 bits, 0xffffffff + 1 is 0x100000000: the result is 0 and bit 32 is the carry. 0 -
        // 1 wraps to all ones, so bit 32 is set as the borrow.
        const unsigned __int128 r = ins.op == Op::Add ? a + b + c : a - b - c;
        // Other instructions leave the flag alone, so a plain add may stand inside a carry chain.
        if (ins.carry_out) carry_ = (r >> w) & 1;
        out(static_cast<std::uint64_t>(r));
        return;
      }
      case Op::And: out(src(0) & src(1)); return;
      case Op::Or: out(src(0) | src(1)); return;
      case Op::Xor: out(src(0) ^ src(1)); return;
      case Op::Not: out(~src(0)); return;
      // The low half is the same for signed and unsigned operands, so no extension is needed.
      case Op::MulLo: out(src(0) * src(1)); return;
      case Op::MadLo: out(src(0) * src(1) + src(2)); return;
      case Op::MulHi:
      case Op::MadHi: {
        const __int128 a = s ? as_signed(src(0), w) : static_cast<__int128>(src(0));
        const __int128 b = s ? as_signed(src(1), w) : static_cast<__int128>(src(1));
        // Signedness matters in the high half: at 32 bits, 0xffffffff times 2 gives 1 unsigned,
        // but 0xffffffff signed, where the product is -2.
        const std::uint64_t hi = static_cast<std::uint64_t>(static_cast<unsigned __int128>(a * b) >> w);
        out(ins.op == Op::MulHi ? hi : hi + src(2));
        return;
      }
      case Op::MulWide:
      case Op::MadWide: {
        const std::uint64_t a = extend(src(0), w, s), b = extend(src(1), w, s);
        std::uint64_t r = a * b;
        // The addend is already 2w bits wide; src would cut it to w.
        if (ins.op == Op::MadWide) r += value(ins.src[2]);
        write(ins.dst[0], r, Type{2 * w, s});
        return;
      }
      case Op::Shl: {
        const std::uint64_t n = value(ins.src[1]) & mask(32);
        // A count of w or more yields 0, and must not reach the C++ shift, which is undefined from
        // 64 up.
        out(n >= w ? 0 : src(0) << n);
        return;
      }
      case Op::Shr: {
        const std::uint64_t n = value(ins.src[1]) & mask(32);
        if (s) {
          const std::int64_t a = as_signed(src(0), w);
          // An oversized count becomes w - 1, leaving only copies of the sign: -8 shifted by 40 at
          // 32 bits gives -1.
          out(static_cast<std::uint64_t>(a >> (n >= w ? w - 1 : n)));
        } else {
          out(n >= w ? 0 : src(0) >> n);
        }
        return;
      }
      case Op::Bfe: {
        const std::uint64_t a = src(0);
        const unsigned pos = value(ins.src[1]) & 0xff, len = value(ins.src[2]) & 0xff;
        const unsigned msb = w - 1;
        // The fill bit is the field's top bit, or the value's own if the field runs past it; it is
        // 0 for unsigned types and empty fields.
        const bool sbit = s && len != 0 && (a >> std::min(pos + len - 1, msb) & 1);
        std::uint64_t d = 0;
        for (unsigned i = 0; i <= msb; ++i) {
          // For a = 0xf0, pos 4 and len 4, bits 0 to 3 are ones; the rest are fill, giving
          // 0xffffffff for s32 and 0xf for u32.
          const bool bit = (i < len && pos + i <= msb) ? (a >> (pos + i) & 1) : sbit;
          d |= std::uint64_t{bit} << i;
        }
        out(d);
        return;
      }
      case Op::Bfi: {
        const std::uint64_t f = src(0);
        std::uint64_t d = src(1);
        const unsigned pos = value(ins.src[2]) & 0xff, len = value(ins.src[3]) & 0xff;
        // Field bits that would land past the top are dropped, and a zero length leaves d as it
        // was. Inserting 0xab into 0xffff at pos 4, len 4 gives 0xffbf.
        for (unsigned i = 0; i < len && pos + i <= w - 1; ++i)
          d = (d & ~(std::uint64_t{1} << (pos + i))) | ((f >> i & 1) << (pos + i));
        out(d);
        return;
      }
      case Op::Prmt: {
        const std::uint64_t bytes = (src(1) << 32) | src(0);  // b7..b4 = b, b3..b0 = a
        const std::uint64_t c = src(2);
        std::uint64_t d = 0;
        for (unsigned i = 0; i < 4; ++i) {
          // Each nibble of c picks one result byte: 0x0123 turns a = 0x11223344 into 0x44332211.
          // Bit 3 of the nibble replaces the byte by eight copies of its top bit.
          const unsigned sel = (c >> (4 * i)) & 0xf;
          std::uint64_t byte = (bytes >> (8 * (sel & 7))) & 0xff;
          if (sel & 8) byte = (byte & 0x80) ? 0xff : 0;
          d |= byte << (8 * i);
        }
        out(d);
        return;
      }
      case Op::Shf: {
        // The pair b:a (b the high word) shifted by n, 0 to 32.
        const std::uint64_t c = value(ins.src[2]) & mask(32);
        const unsigned n = ins.wrap ? c & 31 : static_cast<unsigned>(std::min<std::uint64_t>(c, 32));
        const std::uint64_t pair = (src(1) << 32) | src(0);
        // With b = 0x11223344, a = 0x55667788 and n = 8, left gives 0x22334455 and right
        // 0x44556677. At n = 32 left gives a and right gives b.
        out(ins.left ? (pair << n) >> 32 : pair >> n);
        return;
      }
      case Op::Cvt:
        // Widened by the source type first, then written as the destination type: 0x80 from s8 to
        // u32 becomes 0xffffff80.
        out(extend(value(ins.src[0]), ins.from.bits, ins.from.is_signed));
        return;
      case Op::Setp: {
        const std::uint64_t a = src(0), b = src(1);
        bool r = false;
        const std::int64_t sa = as_signed(a, w), sb = as_signed(b, w);
        switch (ins.cmp) {
          case Cmp::Eq: r = a == b; break;
          case Cmp::Ne: r = a != b; break;
          case Cmp::Lt: r = s ? sa < sb : a < b; break;
          case Cmp::Le: r = s ? sa <= sb : a <= b; break;
          case Cmp::Gt: r = s ? sa > sb : a > b; break;
          case Cmp::Ge: r = s ? sa >= sb : a >= b; break;
        }
        // The instruction's type is that of the operands compared, so the predicate's one-bit type
        // is given here.
        write(ins.dst[0], r, Type{1, false});
        return;
      }
      case Op::Selp: out((value(ins.src[2]) & 1) ? src(0) : src(1)); return;
      // Both are handled in run, before execute is called.
      case Op::Bra:
      case Op::Ret: break;
    }
    throw Error("instruction not executable");
  }

  const Entry &entry_;
  const Launch &launch_;
  Memory &memory_;
  const std::vector<std::uint64_t> &symbols_;
  const std::vector<std::uint8_t> &params_;
  std::vector<std::uint64_t> regs_;
  bool carry_ = false;  // the carry flag of add.cc, addc, sub.cc, subc
  unsigned ctaid_ = 0, tid_ = 0;
  // Device address of the last access outside .param, kept for the trace because address returns
  // only a host pointer.
  std::uint64_t address_of_last_ = 0;
  std::vector<Access> accesses_;  // traced runs
};

}  // namespace

Stats run(const Module &module, const Entry &entry, const Launch &launch, Memory &memory) {
  if (launch.grid == 0 || launch.block == 0) throw Error(entry.name + ": empty grid");
  if (launch.block > 1024) throw Error(entry.name + ": more than 1024 threads in a block");
  if (launch.params.size() != entry.param_bytes)
    throw Error(entry.name + ": parameter block of " + std::to_string(launch.params.size()) +
                " bytes, the entry declares " + std::to_string(entry.param_bytes));
  // Indexed like module.variables, as symbol operands are; variables outside .global keep 0. The
  // memory must hold this module's globals, or address_of throws.
  std::vector<std::uint64_t> symbols(module.variables.size(), 0);
  for (std::size_t i = 0; i < module.variables.size(); ++i)
    if (module.variables[i].space == "global")
      symbols[i] = memory.address_of(module.variables[i].name);

  unsigned workers = launch.threads ? launch.threads : std::thread::hardware_concurrency();
  // No more workers than blocks, and at least one, since hardware_concurrency may return 0.
  workers = std::max(1u, std::min(workers, launch.grid));
  std::atomic<unsigned> next_block{0};
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> instructions{0}, threads{0};
  std::exception_ptr error;
  std::mutex mutex;  // guards error and accesses
  std::vector<Access> accesses;
  auto work = [&] {
    Thread thread(entry, launch, memory, symbols, launch.params);
    try {
      // The shared counter gives each block to exactly one worker, which runs its threads one
      // after another, each to its end. The failure flag is read first so that no new block is
      // claimed after a fault.
      for (unsigned b; !failed && (b = next_block++) < launch.grid;)
        for (unsigned t = 0; t < launch.block && !failed; ++t) {
          instructions += thread.run(b, t);
          ++threads;
        }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      // Only the first failure is kept; workers that fail later drop theirs.
      if (!failed.exchange(true)) error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<Access> mine = thread.take_accesses();
    accesses.insert(accesses.end(), mine.begin(), mine.end());
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is itself a worker.
  for (unsigned i = 1; i < workers; ++i) pool.emplace_back(work);
  work();
  for (auto &t : pool) t.join();
  // Rethrown only after every join, as the workers use this function's locals by reference. Writes
  // made before the fault stay in |memory|.
  if (error) std::rethrow_exception(error);
  return Stats{threads, instructions, std::move(accesses)};
}

}  // namespace ptx
