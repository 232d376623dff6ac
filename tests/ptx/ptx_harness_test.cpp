// The device code libornith.so.0.1 ships, executed from its PTX on the CPU:
// the image's layout, the device tables, and the six kernel instances run by
// the PTX interpreter against published vectors and OpenSSL.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <iterator>
#include <random>
#include <sstream>

#include "kernel_cases.h"
#include "ornith/gpu/aes.h"
#include "ornith/gpu/tables.h"
#include "ptx/fatbin.h"
#include "ptx/ir.h"
#include "ptx/ptx.h"
#include "support.h"
#include "tuning.h"
#include "vectors.h"

namespace {

using test::Bytes;
using test::hex;

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The library's device image, read once, and the PTX for the first
// configured architecture (with several, each has its own PTX entry).
struct Image {
  std::vector<fatbin::Entry> entries;
  std::string text;
  ptx::Module module;

  static const Image &get() {
    static const Image image = [] {
      Image i;
      i.entries = fatbin::parse(fatbin::read_section(ORNITH_LIBRARY_PATH, ".nv_fatbin"));
      for (const auto &e : i.entries)
        if (e.kind == fatbin::kKindPtx && e.arch == ORNITH_DEVICE_ARCH) i.text = fatbin::ptx_text(e);
      i.module = ptx::parse(i.text);
      return i;
    }();
    return image;
  }
};

// The kernel's interface as gpu/kernel_interface.txt states it (the object
// test and the device cost report read the same file).
struct Interface {
  struct Instance {
    std::string mode;  // CTR or ECB
    unsigned rounds;
    std::string name;  // the device name
  };
  unsigned threads_per_block = 0;
  std::string template_name;  // the kernel template, AES_encrypt
  std::vector<std::string> parameters, tables;
  std::vector<Instance> instances;

  static const Interface &get() {
    static const Interface i = [] {
      Interface r;
      std::istringstream in(read_file(ORNITH_KERNEL_INTERFACE));
      for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key) || key[0] == '#') continue;
        std::vector<std::string> v{std::istream_iterator<std::string>(words),
                                   std::istream_iterator<std::string>()};
        if (key == "threads_per_block" && v.size() == 1) r.threads_per_block = std::stoul(v[0]);
        else if (key == "template" && v.size() == 1) r.template_name = v[0];
        else if (key == "parameters") r.parameters = v;
        else if (key == "tables") r.tables = v;
        else if (key == "instance" && v.size() == 3)
          r.instances.push_back({v[0], static_cast<unsigned>(std::stoul(v[1])), v[2]});
        else throw std::runtime_error("kernel_interface.txt: cannot read line: " + line);
      }
      return r;
    }();
    return i;
  }

  // The start of every instance's mangled name: _Z11AES_encrypt.
  std::string mangled_prefix() const {
    return "_Z" + std::to_string(template_name.size()) + template_name;
  }

  // The ordinal of the parameter called |name|.
  unsigned parameter(const std::string &name) const {
    const auto it = std::find(parameters.begin(), parameters.end(), name);
    if (it == parameters.end()) throw std::runtime_error("no parameter " + name);
    return static_cast<unsigned>(it - parameters.begin());
  }
};

// The mangled name of the instance for |rounds| and mode.
std::string kernel(unsigned rounds, bool ctr) {
  for (const auto &i : Interface::get().instances)
    if (i.rounds == rounds && i.mode == (ctr ? "CTR" : "ECB")) return i.name;
  throw std::runtime_error("no kernel for " + std::to_string(rounds) + (ctr ? " CTR" : " ECB"));
}

unsigned rounds_for(std::size_t key_bytes) { return static_cast<unsigned>(key_bytes / 4 + 6); }

struct Result {
  Bytes out;
  ptx::Stats stats;
  std::uint64_t in, out_address, keys;  // where the buffers were
  std::map<std::uint64_t, std::string> tables;  // device tables by address
};

struct RunOptions {
  bool in_place = false;
  unsigned grid = 0, block = 0;  // 0: the library's launch for n
  long n = -1;                   // -1: in.size() / 16
  bool trace = false;
  unsigned counter_offset = 0;   // the counter block's offset in its buffer
};

// Runs an instance from the PTX the way the library launches it: the round
// keys from the library's own ExpandKey, the loader's and storer's captured
// pointers (ECB: [in] and [out]; CTR: [counter] and [out, in]), the block
// count. Out starts as 0xAA bytes unless in place. The round-key buffer holds
// only the 4Nr+4 words of the schedule, so a read past them is a fault.
Result run(const Bytes &key, bool ctr, const Bytes &counter, const Bytes &in,
           RunOptions options = {}) {
  const Image &image = Image::get();
  const unsigned rounds = rounds_for(key.size());
  const ptx::Entry &entry = image.module.entry(kernel(rounds, ctr));
  AES aes(key.data(), static_cast<unsigned>(key.size()));  // host schedule; no device needed
  Bytes schedule(16 * (rounds + 1));
  std::memcpy(schedule.data(), aes.roundKeys, schedule.size());

  const unsigned long n = options.n < 0 ? in.size() / 16 : static_cast<unsigned long>(options.n);
  ptx::Memory memory(image.module);
  Result r;
  const Interface &interface = Interface::get();
  for (const std::string &t : interface.tables) r.tables[memory.address_of(t)] = t;
  r.keys = memory.allocate(schedule, "round keys");
  r.in = memory.allocate(in, "in");
  r.out_address = options.in_place ? r.in : memory.allocate(Bytes(in.size(), 0xAA), "out");
  Bytes counter_buffer(options.counter_offset, 0x5C);
  counter_buffer.insert(counter_buffer.end(), counter.begin(), counter.end());
  const std::uint64_t ctr_block =
      memory.allocate(counter_buffer, "counter") + options.counter_offset;
  ptx::ParamBlock params(entry);
  const unsigned loader = interface.parameter("loader"), storer = interface.parameter("storer");
  if (ctr) params.set(loader, {ctr_block}).set(storer, {r.out_address, r.in});
  else params.set(loader, {r.in}).set(storer, {r.out_address});
  params.set(interface.parameter("round_keys"), {r.keys}).set(interface.parameter("blocks"), {n});
  ptx::Launch launch;
  launch.grid = options.grid ? options.grid : ornith::grid_blocks(n);
  launch.block = options.block ? options.block : ornith::kThreadsPerBlock;
  launch.params = params.bytes();
  launch.trace = options.trace;
  r.stats = ptx::run(image.module, entry, launch, memory);
  r.out = memory.read(r.out_address);
  return r;
}

using Thread = std::pair<unsigned, unsigned>;  // (block, thread)

// From a traced run over |blocks| blocks: the thread that stored each output
// block. A block stored in part, or by two threads, fails the test.
std::map<unsigned long, Thread> owners(const Result &r, unsigned long blocks) {
  std::map<unsigned long, Thread> owner;
  std::map<unsigned long, std::uint64_t> bytes;
  for (const ptx::Access &a : r.stats.accesses) {
    if (!a.store) continue;
    EXPECT_GE(a.address, r.out_address);
    EXPECT_LE(a.address + a.size, r.out_address + 16 * blocks);
    const unsigned long i = (a.address - r.out_address) / 16;
    const Thread t{a.block, a.thread};
    if (owner.count(i)) {
      EXPECT_EQ(owner[i], t) << "block " << i << " stored by two threads";
    }
    owner[i] = t;
    bytes[i] += a.size;
  }
  for (const auto &[i, n] : bytes) EXPECT_EQ(n, 16u) << "block " << i;
  return owner;
}

// Round-key words each thread read, in order.
std::map<Thread, std::vector<unsigned>> key_reads(const Result &r) {
  std::map<Thread, std::vector<unsigned>> reads;
  for (const ptx::Access &a : r.stats.accesses)
    if (!a.store && a.address >= r.keys && a.address < r.keys + 240)
      reads[{a.block, a.thread}].push_back(static_cast<unsigned>((a.address - r.keys) / 4));
  return reads;
}

// The device table that |a| reads, or "" if it reads none.
std::string table_of(const Result &r, const ptx::Access &a) {
  auto it = r.tables.upper_bound(a.address);
  if (it == r.tables.begin()) return "";
  --it;
  return a.address - it->first < 1024 ? it->second : "";
}

// ---- The image -----------------------------------------------------------

TEST(Image, OneMachineCodeAndOnePtxEntryForTheArchitecture) {
  const Image &image = Image::get();
  std::vector<std::pair<int, unsigned>> kinds;
  for (const auto &e : image.entries) kinds.emplace_back(e.kind, e.arch);
  // Machine code and PTX for each configured architecture.
  EXPECT_EQ(kinds.size(), 2u * ORNITH_DEVICE_ARCH_COUNT);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), std::make_pair(int{fatbin::kKindPtx}, unsigned{ORNITH_DEVICE_ARCH})), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), std::make_pair(int{fatbin::kKindMachineCode}, unsigned{ORNITH_DEVICE_ARCH})), 1);
  EXPECT_EQ(image.module.target, "sm_" + std::to_string(ORNITH_DEVICE_ARCH));
  EXPECT_EQ(image.module.address_size, 64u);
}

TEST(Image, TablesAreInitialisedGlobalsEqualToTheHostTables) {
  const Image &image = Image::get();
  const std::pair<const char *, const unsigned *> tables[] = {
      {"cTe0", Te0}, {"cTe1", Te1}, {"cTe2", Te2}, {"cTe3", Te3}, {"cTe4", Te4},
      {"cTd0", Td0}, {"cTd1", Td1}, {"cTd2", Td2}, {"cTd3", Td3}, {"cTd4", Td4}};
  std::vector<std::string> names;
  for (const auto &[name, host] : tables) {
    names.push_back(name);
    SCOPED_TRACE(name);
    const ptx::Variable *v = image.module.variable(name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->space, "global");
    EXPECT_TRUE(v->initialised);
    EXPECT_GE(v->align, 4u);
    ASSERT_EQ(v->size, 1024u);
    EXPECT_EQ(std::memcmp(v->init.data(), host, 1024), 0);
  }
  EXPECT_EQ(names, Interface::get().tables);
  EXPECT_EQ(image.module.variables.size(), Interface::get().tables.size());
  for (const auto &v : image.module.variables)
    EXPECT_EQ(v.space, "global") << v.name << " is ." << v.space << " data";
}

TEST(Image, SixEntriesWithTheMangledNames) {
  const Image &image = Image::get();
  std::vector<std::string> names;
  for (const auto &e : image.module.entries) names.push_back(e.name);
  const Interface &interface = Interface::get();
  std::vector<std::string> want;
  for (const auto &i : interface.instances) want.push_back(i.name);
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  for (const auto &i : interface.instances) {
    SCOPED_TRACE(i.name);
    const ptx::Entry &e = image.module.entry(i.name);
    EXPECT_EQ(e.name.rfind(interface.mangled_prefix() + "ILi" + std::to_string(i.rounds) + "E", 0),
              0u);
    EXPECT_NE(e.name.find(i.mode == "CTR" ? "encrypt_ctr" : "encrypt_ecb"), std::string::npos);
    // loader, storer, round keys, block count; the CTR storer holds two pointers
    ASSERT_EQ(e.params.size(), interface.parameters.size());
    EXPECT_EQ(e.params[interface.parameter("loader")].size, 8u);
    EXPECT_EQ(e.params[interface.parameter("storer")].size, i.mode == "CTR" ? 16u : 8u);
    EXPECT_EQ(e.params[interface.parameter("round_keys")].size, 8u);
    EXPECT_EQ(e.params[interface.parameter("blocks")].size, 8u);
  }
}

// The interface file's block size is the one the library launches with
// (the device cost report computes occupancy with it).
TEST(Image, InterfaceBlockSizeIsTheLibrarys) {
  EXPECT_EQ(Interface::get().threads_per_block, ornith::kThreadsPerBlock);
}

// Each instance is straight-line code for its rounds: the 16 lookups of
// every round are instructions of their own, all through the read-only path.
TEST(Image, RoundsAreUnrolledWithReadOnlyLookups) {
  const Image &image = Image::get();
  for (const auto &i : Interface::get().instances) {
    SCOPED_TRACE(i.mode + std::to_string(i.rounds));
    const ptx::Entry &entry = image.module.entry(i.name);
    const auto read_only = std::count_if(entry.code.begin(), entry.code.end(),
                                         [](const ptx::Instruction &x) { return x.read_only; });
    EXPECT_EQ(read_only, 16 * i.rounds);
  }
}

// ---- The kernels, from the PTX ------------------------------------------------

TEST(Kernels, Fips197) {
  for (const auto &v : vectors::kFips197) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(run(hex(v.key), false, {}, hex(v.plaintext)).out, hex(v.ciphertext));
  }
}

TEST(Kernels, Sp800_38aCtrBothDirections) {
  const Bytes counter = hex(vectors::kSp800Counter);
  const Bytes plain = hex(vectors::kSp800Plaintext);
  for (const auto &v : vectors::kCtr) {
    SCOPED_TRACE(v.name);
    const Bytes key = hex(v.key);
    EXPECT_EQ(run(key, true, counter, plain).out, hex(v.ciphertext));        // F.5.1, .3, .5
    EXPECT_EQ(run(key, true, counter, hex(v.ciphertext)).out, plain);        // F.5.2, .4, .6
    EXPECT_EQ(run(key, true, counter, plain, {true}).out, hex(v.ciphertext));  // in place
  }
}

// Per block: 4(Nr-1) lookups in each of cTe0..cTe3 and 16 in cTe4, all
// through the read-only path; cTd0..cTd4 are never read. The block data is
// read through the ordinary path, since the output may be the input.
TEST(Kernels, TableTrafficPerBlock) {
  std::mt19937_64 rng(test::seed());
  for (std::size_t key_bytes : {16, 24, 32})
    for (bool ctr : {false, true})
      for (bool in_place : {false, true}) {
        const unsigned rounds = rounds_for(key_bytes);
        SCOPED_TRACE(std::to_string(key_bytes * 8) + (ctr ? " CTR" : " ECB") +
                     (in_place ? " in place" : ""));
        const Bytes data = test::random_bytes(rng, 16 * 3);
        const Result r = run(test::random_bytes(rng, key_bytes), ctr, test::random_bytes(rng, 16),
                             data, {in_place, 0, 0, -1, true});
        std::map<unsigned, std::map<std::string, unsigned>> lookups;  // by thread
        for (const ptx::Access &a : r.stats.accesses) {
          if (a.store) continue;
          const std::string table = table_of(r, a);
          if (!table.empty()) {
            EXPECT_TRUE(a.read_only) << table << " read by a plain load";
            ++lookups[a.thread][table];
          } else if (a.address >= r.in && a.address < r.in + data.size()) {
            EXPECT_FALSE(a.read_only) << "block data read through the read-only path";
          }
        }
        const std::map<std::string, unsigned> want = {{"cTe0", 4 * (rounds - 1)},
                                                      {"cTe1", 4 * (rounds - 1)},
                                                      {"cTe2", 4 * (rounds - 1)},
                                                      {"cTe3", 4 * (rounds - 1)},
                                                      {"cTe4", 16}};
        ASSERT_EQ(lookups.size(), 3u);
        for (const auto &[thread, counts] : lookups) EXPECT_EQ(counts, want) << "thread " << thread;
      }
}

// The counter block is read byte by byte, so any address will do.
TEST(Kernels, CounterBlockAtAnyAlignment) {
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  for (unsigned offset : {1u, 2u, 3u, 5u, 15u})
    for (std::size_t key_bytes : {16, 32}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", " + std::to_string(key_bytes * 8));
      const Bytes key = test::random_bytes(rng, key_bytes);
      Bytes counter = test::random_bytes(rng, 16);
      if (offset == 15) std::fill(counter.begin() + 8, counter.end(), 0xff);  // carry into byte 7
      const Bytes data = test::random_bytes(rng, 16 * 7);
      EXPECT_EQ(run(key, true, counter, data, {false, 0, 0, -1, false, offset}).out,
                test::evp(test::evp_name(key_bytes, true), key, counter, data));
    }
}

TEST(Kernels, CounterWrapsAt2To128) {
  std::mt19937_64 rng(test::seed());
  const Bytes counter(16, 0xff);
  for (std::size_t key_bytes : {16, 24, 32}) {
    SCOPED_TRACE(key_bytes * 8);
    const Bytes key = test::random_bytes(rng, key_bytes);
    const Bytes data = test::random_bytes(rng, 16 * 5);
    EXPECT_EQ(run(key, true, counter, data).out,
              test::evp(test::evp_name(key_bytes, true), key, counter, data));
  }
}

// The table's cases, run from the PTX. Beyond the output and the owner of
// each block: the grid has the case's threads, the threads past the last
// block touch no memory, and each block pass reads the schedule's 4Nr+4
// words once.
class KernelTable : public ::testing::TestWithParam<test::KernelCase> {};

TEST_P(KernelTable, EncryptsAndEachThreadStoresItsBlocks) {
  const test::KernelCase &c = GetParam();
  SCOPED_TRACE(test::seed_trace());
  const test::KernelInput input(c);
  RunOptions options;
  options.in_place = c.in_place;
  options.grid = c.grid_size();
  options.block = c.block_size();
  options.n = static_cast<long>(c.blocks);
  options.trace = true;
  const Result r = run(input.key, c.ctr, input.counter, input.data, options);
  EXPECT_EQ(r.out, input.expected(c));
  EXPECT_EQ(r.stats.threads, std::uint64_t{c.grid_size()} * c.block_size());

  const auto owner = owners(r, c.blocks);
  std::vector<Thread> stored;
  std::map<Thread, unsigned> passes;
  for (unsigned long i = 0; i < c.blocks && owner.count(i); ++i) {
    stored.push_back(owner.at(i));
    ++passes[owner.at(i)];
  }
  test::check_owners(c, stored);
  for (const ptx::Access &a : r.stats.accesses)
    EXPECT_LT(std::uint64_t{a.block} * c.block_size() + a.thread, c.blocks)
        << "thread " << a.thread << " of thread block " << a.block << " has no block";

  const unsigned words = 4 * rounds_for(c.key_bytes) + 4;
  const auto reads = key_reads(r);
  EXPECT_EQ(reads.size(), passes.size()) << "threads that read round keys";
  for (const auto &[thread, n] : passes) {
    SCOPED_TRACE("thread " + std::to_string(thread.second) + " of thread block " +
                 std::to_string(thread.first));
    const std::vector<unsigned> &got = reads.at(thread);
    ASSERT_EQ(got.size(), n * words);
    for (unsigned p = 0; p < n; ++p) {
      std::vector<unsigned> pass(got.begin() + p * words, got.begin() + (p + 1) * words);
      std::sort(pass.begin(), pass.end());
      for (unsigned w = 0; w < words; ++w) EXPECT_EQ(pass[w], w);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelTable, ::testing::ValuesIn(test::kernel_cases()),
                         test::kernel_case_name);

}  // namespace
