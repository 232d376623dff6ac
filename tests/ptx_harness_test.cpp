// The device code libornith.so.0.1 ships, executed from its PTX on the CPU:
// the image's layout, the device tables, and the six kernel instances run by
// the PTX interpreter against published vectors and OpenSSL.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "ornith/gpu/aes.h"
#include "ornith/gpu/tables.h"
#include "ptx/fatbin.h"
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

std::vector<std::string> expected_kernels() {
  std::istringstream in(read_file(ORNITH_EXPECTED_KERNELS));
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// The mangled name of the instance for |rounds| and mode.
std::string kernel(unsigned rounds, bool ctr) {
  const std::string nr = "ILi" + std::to_string(rounds) + "E";
  const std::string mode = ctr ? "encrypt_ctr" : "encrypt_ecb";
  for (const std::string &k : expected_kernels())
    if (k.find(nr) != std::string::npos && k.find(mode) != std::string::npos) return k;
  throw std::runtime_error("no kernel for " + nr + " " + mode);
}

unsigned rounds_for(std::size_t key_bytes) { return static_cast<unsigned>(key_bytes / 4 + 6); }

struct Result {
  Bytes out;
  ptx::Stats stats;
};

// Runs an instance from the PTX the way the library launches it: the round
// keys from the library's own ExpandKey, the loader's and storer's captured
// pointers (ECB: [in] and [out]; CTR: [counter] and [out, in]), the block
// count. |n| defaults to in.size() / 16; out starts as 0xAA bytes unless in
// place.
Result run(const Bytes &key, bool ctr, const Bytes &counter, const Bytes &in, bool in_place,
        unsigned grid, unsigned block, unsigned long n) {
  const Image &image = Image::get();
  const ptx::Entry &entry = image.module.entry(kernel(rounds_for(key.size()), ctr));
  AES aes(key.data(), static_cast<unsigned>(key.size()));  // host schedule; no device needed
  cudaGetLastError();  // the device copy fails without a GPU; unused here
  Bytes schedule(sizeof aes.roundKeys);
  std::memcpy(schedule.data(), aes.roundKeys, schedule.size());

  ptx::Memory memory(image.module);
  const std::uint64_t keys = memory.allocate(schedule, "round keys");
  const std::uint64_t src = memory.allocate(in, "in");
  const std::uint64_t dst = in_place ? src : memory.allocate(Bytes(in.size(), 0xAA), "out");
  const std::uint64_t ctr_block = memory.allocate(counter, "counter");
  ptx::ParamBlock params(entry);
  if (ctr) params.set(0, {ctr_block}).set(1, {dst, src});
  else params.set(0, {src}).set(1, {dst});
  params.set(2, {keys}).set(3, {n});
  ptx::Launch launch;
  launch.grid = grid;
  launch.block = block;
  launch.params = params.bytes();
  Result r;
  r.stats = ptx::run(image.module, entry, launch, memory);
  r.out = memory.read(dst);
  return r;
}

// The library's own launch shape for in.size() / 16 blocks.
Result run(const Bytes &key, bool ctr, const Bytes &counter, const Bytes &in, bool in_place = false) {
  const unsigned long n = in.size() / 16;
  return run(key, ctr, counter, in, in_place, ornith::grid_blocks(n), ornith::kThreadsPerBlock, n);
}

// ---- The image -----------------------------------------------------------

TEST(Image, OneMachineCodeAndOnePtxEntryForTheArchitecture) {
  const Image &image = Image::get();
  std::vector<std::pair<int, unsigned>> kinds;
  for (const auto &e : image.entries) kinds.emplace_back(e.kind, e.arch);
  // Machine code and PTX for each configured architecture.
  EXPECT_EQ(kinds.size(), 2u * ORNITH_DEVICE_ARCH_COUNT);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), std::make_pair(1, unsigned{ORNITH_DEVICE_ARCH})), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), std::make_pair(2, unsigned{ORNITH_DEVICE_ARCH})), 1);
  EXPECT_EQ(image.module.target, "sm_" + std::to_string(ORNITH_DEVICE_ARCH));
  EXPECT_EQ(image.module.address_size, 64u);
}

TEST(Image, TablesAreInitialisedGlobalsEqualToTheHostTables) {
  const Image &image = Image::get();
  const std::pair<const char *, const unsigned *> tables[] = {
      {"cTe0", Te0}, {"cTe1", Te1}, {"cTe2", Te2}, {"cTe3", Te3}, {"cTe4", Te4},
      {"cTd0", Td0}, {"cTd1", Td1}, {"cTd2", Td2}, {"cTd3", Td3}, {"cTd4", Td4}};
  for (const auto &[name, host] : tables) {
    SCOPED_TRACE(name);
    const ptx::Variable *v = image.module.variable(name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->space, "global");
    EXPECT_TRUE(v->initialised);
    EXPECT_GE(v->align, 4u);
    ASSERT_EQ(v->size, 1024u);
    EXPECT_EQ(std::memcmp(v->init.data(), host, 1024), 0);
  }
  EXPECT_EQ(image.module.variables.size(), 10u);
  for (const auto &v : image.module.variables)
    EXPECT_EQ(v.space, "global") << v.name << " is ." << v.space << " data";
}

TEST(Image, SixEntriesWithTheMangledNames) {
  const Image &image = Image::get();
  std::vector<std::string> names;
  for (const auto &e : image.module.entries) names.push_back(e.name);
  std::vector<std::string> want = expected_kernels();
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  for (const auto &e : image.module.entries) {
    SCOPED_TRACE(e.name);
    // loader, storer, round keys, block count
    ASSERT_EQ(e.params.size(), 4u);
    const bool ctr = e.name.find("encrypt_ctr") != std::string::npos;
    EXPECT_EQ(e.params[0].size, 8u);
    EXPECT_EQ(e.params[1].size, ctr ? 16u : 8u);
    EXPECT_EQ(e.params[2].size, 8u);
    EXPECT_EQ(e.params[3].size, 8u);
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
    EXPECT_EQ(run(key, true, counter, plain, true).out, hex(v.ciphertext));  // in place
  }
}

TEST(Kernels, RandomCasesAgainstOpenSsl) {
  SCOPED_TRACE(test::seed_trace());
  std::mt19937_64 rng(test::seed());
  for (std::size_t key_bytes : {16, 24, 32})
    for (bool ctr : {false, true})
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(std::to_string(key_bytes * 8) + (ctr ? " CTR" : " ECB") +
                     (in_place ? " in place" : ""));
        const Bytes key = test::random_bytes(rng, key_bytes);
        const Bytes counter = test::random_bytes(rng, 16);
        const Bytes data = test::random_bytes(rng, 16 * (200 + rng() % 200));
        EXPECT_EQ(run(key, ctr, counter, data, in_place).out,
                  test::evp(test::evp_name(key_bytes, ctr), key, ctr ? counter : Bytes{}, data));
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

TEST(Kernels, GridEdges) {
  std::mt19937_64 rng(test::seed());
  for (std::size_t key_bytes : {16, 24, 32})
    for (bool ctr : {false, true}) {
      SCOPED_TRACE(std::to_string(key_bytes * 8) + (ctr ? " CTR" : " ECB"));
      const Bytes key = test::random_bytes(rng, key_bytes);
      const Bytes counter = test::random_bytes(rng, 16);
      const char *name = test::evp_name(key_bytes, ctr);
      const Bytes iv = ctr ? counter : Bytes{};

      // 513 blocks: two 512-thread blocks, the second with one busy thread.
      const Bytes big = test::random_bytes(rng, 16 * 513);
      const Result r513 = run(key, ctr, counter, big, false, 2, 512, 513);
      EXPECT_EQ(r513.out, test::evp(name, key, iv, big));
      EXPECT_EQ(r513.stats.threads, 1024u);

      // Two threads over five blocks: the grid-stride loop covers the rest.
      const Bytes five = test::random_bytes(rng, 16 * 5);
      const Result r5 = run(key, ctr, counter, five, false, 1, 2, 5);
      EXPECT_EQ(r5.out, test::evp(name, key, iv, five));
      EXPECT_EQ(r5.stats.threads, 2u);

      // n = 0: every thread returns and nothing is written.
      const Result r0 = run(key, ctr, counter, five, false, 1, 512, 0);
      EXPECT_EQ(r0.out, Bytes(five.size(), 0xAA));
      EXPECT_EQ(r0.stats.threads, 512u);
      EXPECT_GT(r0.stats.instructions, 0u);
    }
}

}  // namespace
