// The bitsliced kernel as the pipeline links it (the object in
// libornith_bitsliced.a), executed from its PTX on the CPU: its six entries
// against OpenSSL over the kernel's table of cases; and the PTX file that
// the taint check reads is that object's PTX, up to comments and white
// space.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "bitsliced/tuning.h"
#include "bitsliced_cases.h"
#include "ornith/gpu/aes.h"
#include "ptx/fatbin.h"
#include "ptx/ptx.h"
#include "support.h"

namespace {

using test::Bytes;
using test::bitsliced::Case;

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// |text| without comments, blank lines or runs of white space: the fat
// binary stores its PTX so compacted.
std::string compact(const std::string &text) {
  std::istringstream lines(text);
  std::string out, line;
  while (std::getline(lines, line)) {
    line = line.substr(0, line.find("//"));
    std::istringstream words(line);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    if (!joined.empty()) out += joined + "\n";
  }
  return out;
}

// The object's PTX for the first configured architecture, parsed once.
struct Image {
  std::string text;
  ptx::Module module;
  static const Image &get() {
    static const Image image = [] {
      Image i;
      for (const auto &e : fatbin::parse(fatbin::read_section(ORNITH_BITSLICED_OBJECT, ".nv_fatbin")))
        if (e.kind == fatbin::kKindPtx && e.arch == ORNITH_DEVICE_ARCH) i.text = fatbin::ptx_text(e);
      i.module = ptx::parse(i.text);
      return i;
    }();
    return image;
  }
};

// The entry of bitsliced_aes<Nr, Ctr>, by its mangled template arguments.
const ptx::Entry &entry(unsigned rounds, bool ctr) {
  const std::string args = "bitsliced_aesILi" + std::to_string(rounds) + (ctr ? "ELb1E" : "ELb0E");
  for (const ptx::Entry &e : Image::get().module.entries)
    if (e.name.find(args) != std::string::npos) return e;
  throw std::runtime_error("no entry for " + args);
}

TEST(BitslicedPtx, TheCheckedFileIsTheShippedPtx) {
  EXPECT_FALSE(Image::get().text.empty());
  // Compared whole, not printed: a difference of two such texts is too large
  // for GoogleTest to show.
  EXPECT_TRUE(compact(read_file(ORNITH_BITSLICED_PTX)) == compact(Image::get().text))
      << ORNITH_BITSLICED_PTX << " is not the PTX of " << ORNITH_BITSLICED_OBJECT;
  EXPECT_EQ(Image::get().module.entries.size(), 6u);
}

// Each case in place through its entry, on the library's host schedule in
// the device form (AES::ExpandKey; no device needed), the counter one byte
// past an aligned address.
TEST(BitslicedPtx, EveryEntryEqualsOpenSsl) {
  std::mt19937_64 rng(test::seed());
  for (const Case &c : test::bitsliced::kCases) {
    SCOPED_TRACE(test::bitsliced::name(c) + ", " + test::seed_trace());
    const test::bitsliced::Inputs in = test::bitsliced::inputs_for(c, rng);
    const AES aes(in.key.data(), static_cast<unsigned>(c.key_bytes));
    Bytes schedule(16 * (aes.rounds + 1));
    std::memcpy(schedule.data(), aes.roundKeys, schedule.size());
    const bool ctr = c.mode == ornith::Mode::kCtr;
    const ptx::Entry &e = entry(aes.rounds, ctr);
    ptx::Memory memory(Image::get().module);
    Bytes counter(17, 0x5c);
    std::copy(in.counter.begin(), in.counter.end(), counter.begin() + 1);
    const std::uint64_t keys = memory.allocate(schedule, "round keys");
    const std::uint64_t data = memory.allocate(in.data, "data");
    const std::uint64_t counter_at = memory.allocate(counter, "counter") + 1;
    ptx::ParamBlock params(e);
    params.set(0, {keys}).set(1, {counter_at}).set(2, {data}).set(3, {data}).set(4, {c.blocks});
    ptx::Launch launch;
    launch.grid = ornith::bitsliced::grid_blocks(c.blocks);
    launch.block = ornith::bitsliced::kThreadsPerBlock;
    launch.params = params.bytes();
    const ptx::Stats stats = ptx::run(Image::get().module, e, launch, memory);
    EXPECT_EQ(stats.threads, std::uint64_t{launch.grid} * launch.block);
    EXPECT_EQ(memory.read(data), test::bitsliced::expected(c, in));
  }
}

}  // namespace
