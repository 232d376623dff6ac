// A PTX interpreter for the device code the library ships: it parses a PTX
// module and runs one .entry over a one-dimensional grid on CPU threads,
// against a memory of named regions. Only the instructions and forms that
// nvcc emits for such integer kernels are implemented; anything else is an
// error naming its PTX line, at parse time, so nothing is ever skipped.
#ifndef ORNITH_TESTS_PTX_PTX_H
#define ORNITH_TESTS_PTX_PTX_H

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ptx {

// Every failure (parsing, a bad access, a bad launch) is a ptx::Error whose
// message names the PTX line where it applies.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A module-level variable: .global (and, to be reported, .shared, .local,
// .const) declarations, with their initial bytes.
struct Variable {
  std::string space;  // "global", "shared", "local" or "const"
  std::string name;
  unsigned align = 1;
  std::uint64_t size = 0;
  bool initialised = false;
  std::vector<std::uint8_t> init;  // |size| bytes, zeros when not initialised
  int line = 0;
};

struct Param {
  std::string name;
  std::uint64_t size = 0;
  unsigned align = 1;
  std::uint64_t offset = 0;  // in the entry's parameter block
};

struct Instruction;  // decoded form, private to the interpreter

struct Entry {
  std::string name;
  std::vector<Param> params;
  std::uint64_t param_bytes = 0;  // size of the laid-out parameter block
  std::vector<Instruction> code;
  std::vector<unsigned> register_bits;  // width of each register, 1 for .pred
  std::vector<std::string> register_names;  // as declared, by register index
  int line = 0;
  Entry();
  ~Entry();
  Entry(Entry &&) noexcept;
  Entry &operator=(Entry &&) noexcept;
};

struct Module {
  std::string version, target;
  unsigned address_size = 0;
  std::vector<Variable> variables;
  std::vector<Entry> entries;

  const Entry &entry(const std::string &name) const;  // throws Error
  const Variable *variable(const std::string &name) const;
};

// parse reads PTX text. Throws Error naming the line of the first directive,
// instruction, operand or state space it cannot take.
Module parse(const std::string &text);

// Memory is the device memory of a run: the module's variables and the
// buffers a harness allocates, each at an address of its own with unmapped
// gaps between them. An access must lie wholly inside one region.
class Memory {
 public:
  explicit Memory(const Module &module);
  // allocate adds a region of |bytes| (copied) and returns its address.
  std::uint64_t allocate(const std::vector<std::uint8_t> &bytes, const std::string &name);
  // read returns the current bytes of the region at |address|.
  std::vector<std::uint8_t> read(std::uint64_t address) const;
  // address_of returns the address of a module variable (throws if absent).
  std::uint64_t address_of(const std::string &variable) const;

  // Bounds-checked access; throws Error naming |what| and the address.
  std::uint8_t *at(std::uint64_t address, std::uint64_t size, const std::string &what);

 private:
  struct Region {
    std::uint64_t base;
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  // The last region starting at or before |address|, or null; const or not
  // as |self| is.
  template <typename Self>
  static auto below(Self &self, std::uint64_t address);
  std::uint64_t next_ = 0x10000000;
  std::vector<Region> regions_;  // in address order
  std::map<std::string, std::uint64_t> variables_;
};

struct Launch {
  unsigned grid = 1;    // %nctaid.x
  unsigned block = 1;   // %ntid.x
  std::vector<std::uint8_t> params;  // the parameter block, entry.param_bytes long
  unsigned threads = 0;  // CPU threads; 0: the hardware's count
  bool trace = false;    // record every .global access in Stats::accesses
};

// One .global load or store, as recorded by a traced run.
struct Access {
  unsigned block, thread;  // %ctaid.x, %tid.x
  bool store;
  std::uint64_t address, size;
  bool read_only = false;  // a load through the read-only path (ld.global.nc)
};

// Stats of a run, so that a caller can tell what code did execute.
struct Stats {
  std::uint64_t threads = 0;       // device threads run to their ret
  std::uint64_t instructions = 0;  // executed, over all threads
  std::vector<Access> accesses;    // traced runs only, in no particular order
};

// run executes |entry| with |launch| against |memory|. Throws Error for an
// empty grid, a block of more than 1024 threads, a parameter block of the
// wrong size, or the first fault of any thread (an access outside every
// region, a misaligned access, a thread that runs past its last
// instruction).
Stats run(const Module &module, const Entry &entry, const Launch &launch, Memory &memory);

// ParamBlock lays out an entry's parameters from their declarations.
class ParamBlock {
 public:
  explicit ParamBlock(const Entry &entry);
  // set writes |values| (8-byte words) into parameter |index|, which must be
  // exactly that many bytes long; throws Error otherwise.
  ParamBlock &set(std::size_t index, const std::vector<std::uint64_t> &values);
  // bytes returns the block; throws Error if a parameter was never set.
  std::vector<std::uint8_t> bytes() const;

 private:
  const Entry &entry_;
  std::vector<std::uint8_t> bytes_;
  std::vector<bool> set_;
};

}  // namespace ptx

#endif
