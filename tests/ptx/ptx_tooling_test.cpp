// The PTX harness's own tools: the image reader on good and damaged input,
// and the interpreter's parsing, instruction semantics and faults.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "ptx/fatbin.h"
#include "ptx/ptx.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs |f| and returns the message of the exception of type E it throws.
template <typename E>
std::string error_of(const std::function<void()> &f) {
  // An exception of a type other than E passes through and fails the test as unexpected. When
  // nothing is thrown the result is "(no error)", which holds none of the texts the tests search
  // for, so a missing error shows up as a failed match.
  try {
    f();
  } catch (const E &e) {
    return e.what();
  }
  return "(no error)";
}

// Reads the section from the built library again on each call, so a test can damage its own copy
// of the bytes.
Bytes library_image() { return fatbin::read_section(ORNITH_LIBRARY_PATH, ".nv_fatbin"); }

// Callers name T explicitly because its size decides how many bytes are overwritten: a uint16_t
// changes two bytes and leaves the neighbouring fields alone. There is no bounds check, so at +
// sizeof(T) must not exceed b.size(). The copy goes through memcpy because the offset need not be
// aligned for T.
template <typename T>
void poke(Bytes &b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// ---- Image reader -------------------------------------------------------------

// The PTX entry of the library's image.
fatbin::Entry library_ptx() {
  for (const auto &e : fatbin::parse(library_image()))
    if (e.kind == fatbin::kKindPtx) return e;
  // Throwing here makes a library without PTX fail the calling test at once, instead of letting it
  // go on with an empty entry.
  throw std::runtime_error("no PTX entry");
}

TEST(Fatbin, ReadsTheLibraryImage) {
  // The expected count is two entries for each configured device architecture, so it follows the
  // build's architecture list.
  EXPECT_EQ(fatbin::parse(library_image()).size(), 2u * ORNITH_DEVICE_ARCH_COUNT);
  const fatbin::Entry ptx = library_ptx();
  // The build asks for LZ4, the default of toolkits before CUDA 13.
  EXPECT_EQ(ptx.flags & (fatbin::kFlagLz4 | fatbin::kFlagZstd), fatbin::kFlagLz4)
      << std::hex << ptx.flags;
  // The flags above show that the payload is compressed, so finding the .version directive means
  // ptx_text has unpacked it.
  EXPECT_NE(fatbin::ptx_text(ptx).find(".version"), std::string::npos);
}

// Each case changes one thing in a fresh copy of a good image and expects parse to reject it with
// a particular message. Offsets into the PTX entry come from the undamaged image, so they hold for
// every copy.
TEST(Fatbin, DamagedImagesGiveClearErrors) {
  const Bytes good = library_image();
  const fatbin::Entry ptx = library_ptx();
  const std::size_t at = ptx.offset;  // the PTX entry's header
  const bool lz4 = ptx.flags & fatbin::kFlagLz4;
  // Clears both method bits and sets the one that was not in use, leaving the other flags alone.
  // The payload itself stays as it was, so an LZ4 payload is then read as ZSTD, and the expected
  // message names the method claimed by the flags.
  const std::uint64_t other_method =
      (ptx.flags & ~(fatbin::kFlagLz4 | fatbin::kFlagZstd)) | (lz4 ? fatbin::kFlagZstd : fatbin::kFlagLz4);
  // The real compressed size is read from the header so that the "short payload" case can halve
  // it. That value still lies inside the image, so the fault has to be found by decompressing and
  // not by a bounds check.
  std::uint32_t compressed;
  std::memcpy(&compressed, good.data() + at + fatbin::field::kCompressedSize, 4);
  struct Case {
    const char *name;
    std::function<void(Bytes &)> damage;
    std::string message;
  } cases[] = {
      {"magic", [](Bytes &b) { poke<std::uint32_t>(b, 0, 0x12345678); }, "bad magic 0x12345678"},
      {"version", [](Bytes &b) { poke<std::uint16_t>(b, fatbin::field::kContainerVersion, 2); }, "unknown version 2"},
      {"truncated", [](Bytes &b) { b.resize(b.size() / 2); }, "run past the end"},
      {"header only", [](Bytes &b) { b.resize(10); }, "fat binary at offset 0x0: truncated"},
      {"payload size", [&](Bytes &b) { poke<std::uint64_t>(b, at + fatbin::field::kPayloadSize, std::uint64_t{1} << 40); },
       "runs past the container's end"},
      {"compression flag", [&](Bytes &b) { poke<std::uint64_t>(b, at + fatbin::field::kFlags, ptx.flags | 0x4000); },
       "unknown compression flag"},
      {"both flags",
       [&](Bytes &b) { poke<std::uint64_t>(b, at + fatbin::field::kFlags, ptx.flags | fatbin::kFlagLz4 | fatbin::kFlagZstd); },
       "both LZ4 and ZSTD"},
      {"wrong method", [&](Bytes &b) { poke<std::uint64_t>(b, at + fatbin::field::kFlags, other_method); },
       lz4 ? "ZSTD payload" : "LZ4 payload"},
      {"short payload", [&](Bytes &b) { poke<std::uint32_t>(b, at + fatbin::field::kCompressedSize, compressed / 2); },
       lz4 ? "LZ4 payload does not decompress" : "ZSTD payload"},
      {"kind", [&](Bytes &b) { poke<std::uint16_t>(b, at + fatbin::field::kKind, 7); }, "unknown kind 7"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.damage(b);
    // Only parse is called, not ptx_text, so damage to a payload has to be reported while the
    // image is being read.
    const std::string e = error_of<fatbin::Error>([&] { fatbin::parse(b); });
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
    // Every message names the place.
    EXPECT_NE(e.find("at offset 0x"), std::string::npos) << e;
  }
}

// The three calls fail at successive stages: opening the file, recognising it as ELF64, and
// finding the section. The last uses the real library, so only the section name is wrong.
TEST(Fatbin, FilesThatAreNotImages) {
  EXPECT_NE(error_of<fatbin::Error>([] { fatbin::read_section("/nonexistent", ".nv_fatbin"); })
                .find("cannot open"),
            std::string::npos);
  EXPECT_NE(error_of<fatbin::Error>([] { fatbin::read_section(ORNITH_KERNEL_INTERFACE, ".x"); })
                .find("not a little-endian ELF64 file"),
            std::string::npos);
  EXPECT_NE(error_of<fatbin::Error>([] { fatbin::read_section(ORNITH_LIBRARY_PATH, ".nv_none"); })
                .find("no section .nv_none"),
            std::string::npos);
}

#ifdef ORNITH_HAVE_FIXTURES
// A file that cannot be opened gives an empty result here, not an error. The braces in the return
// select the vector's iterator-range constructor, as the iterators cannot convert to byte values.
Bytes read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The same kernel is read from three fixtures that differ in how the payload is stored. The arrays
// modes, methods and texts run in parallel, so index 0 is the "size" fixture with ZSTD, 1 is
// "speed" with LZ4 and 2 is "none" with neither flag.
TEST(Fatbin, ZstdLz4AndUncompressedPayloads) {
  std::string texts[3];
  const char *modes[] = {"size", "speed", "none"};
  const std::uint64_t methods[] = {fatbin::kFlagZstd, fatbin::kFlagLz4, 0};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(modes[i]);
    const auto entries =
        fatbin::parse(read_bytes(std::string(ORNITH_FIXTURE_DIR) + "/fixture_" + modes[i] + ".fatbin"));
    for (const auto &e : entries)
      if (e.kind == fatbin::kKindPtx) {
        EXPECT_EQ(e.flags & (fatbin::kFlagLz4 | fatbin::kFlagZstd), methods[i]) << std::hex << e.flags;
        texts[i] = fatbin::ptx_text(e);
      }
  }
  // This check also guards the two comparisons after it: if no fixture had a PTX entry, all three
  // texts would be empty and would compare equal.
  EXPECT_NE(texts[0].find(".entry _Z7fixturePj"), std::string::npos);
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(texts[0], texts[2]);
  // And it runs: out[t] = 3t + 1.
  const ptx::Module m = ptx::parse(texts[0]);
  ptx::Memory memory(m);
  // Eight 32-bit results, one for each of the eight threads in the block set below. Thread 7, for
  // example, must leave 22 in the last word.
  const std::uint64_t out = memory.allocate(Bytes(4 * 8, 0), "out");
  ptx::Launch launch;
  launch.block = 8;
  launch.params = ptx::ParamBlock(m.entries.at(0)).set(0, {out}).bytes();
  ptx::run(m, m.entries.at(0), launch, memory);
  const Bytes got = memory.read(out);
  for (unsigned t = 0; t < 8; ++t) {
    std::uint32_t v;
    std::memcpy(&v, got.data() + 4 * t, 4);
    EXPECT_EQ(v, 3 * t + 1);
  }
}
#endif

// ---- Interpreter ---------------------------------------------------------------

// A one-thread kernel: |body| computes %rd9 from the first parameter's
// value (loaded into %rd1) and stores it to the second's address.
std::string kernel(const std::string &body, const std::string &decls = "") {
  return ".version 9.0\n.target sm_75\n.address_size 64\n" + decls +
         "\n.visible .entry k(\n.param .u64 k_a,\n.param .u64 k_out\n)\n{\n"
         ".reg .pred %p<4>;\n.reg .b16 %rs<8>;\n.reg .b32 %r<16>;\n.reg .b64 %rd<16>;\n"
         "ld.param.u64 %rd1, [k_a];\nld.param.u64 %rd2, [k_out];\n"
         "cvta.to.global.u64 %rd3, %rd2;\n" +
         body + "\nst.global.u64 [%rd3], %rd9;\nret;\n}\n";
}

// Parses and runs the kernel around |body| and returns the 64-bit word it stored. Errors from
// parsing or running are not caught, which the fault tests rely on. Launch keeps its default grid
// and block, one thread in one block; the %ntid.x + %nctaid.y + %tid.x case confirms this by
// expecting 1 + 1 + 0 = 2.
std::uint64_t compute(const std::string &body, std::uint64_t a = 0,
                      const std::string &decls = "") {
  const ptx::Module m = ptx::parse(kernel(body, decls));
  ptx::Memory memory(m);
  const std::uint64_t out = memory.allocate(Bytes(8, 0), "out");
  ptx::Launch launch;
  launch.params = ptx::ParamBlock(m.entries.at(0)).set(0, {a}).set(1, {out}).bytes();
  ptx::run(m, m.entries.at(0), launch, memory);
  std::uint64_t v;
  std::memcpy(&v, memory.read(out).data(), 8);
  return v;
}

// Many cases sit on an edge of the instruction. A plain shift by 33 gives 0, while shf.l.wrap by
// 40 uses 40 mod 32 = 8 and turns 0x12345678 into 0x34567812; the clamp form treats 40 as 32. For
// bfe.s32 at position 4, length 8, 0xabcdef yields the field 0xde, whose top bit is set, so the
// result is 0xffffffde. In prmt a selector with bit 3 set repeats the chosen byte's sign: 0x8880
// on 0xf4 gives 0xfffffff4.
TEST(Interpreter, IntegerSemantics) {
  struct Case {
    const char *body;
    // |a| arrives as 64 bits, so the 32-bit cases first narrow it with cvt.u32.u64. The carry
    // cases chain through one flag that also holds the borrow: with a = 1, sub.cc computes 1 - 2
    // and borrows, subc.cc computes 0 - 0 - 1 and borrows again, and addc then adds that flag to
    // give 1.
    std::uint64_t a, want;
  } cases[] = {
      {"cvt.u32.u64 %r1, %rd1; add.s32 %r2, %r1, 1; cvt.u64.u32 %rd9, %r2;", 0xffffffff, 0},
      {"sub.s64 %rd9, 0, %rd1;", 1, ~0ull},
      {"cvt.u32.u64 %r1, %rd1; cvt.s64.s32 %rd9, %r1;", 0x80000000, 0xffffffff80000000},
      {"cvt.u16.u64 %rs1, %rd1; cvt.u64.u16 %rd9, %rs1;", 0x12345, 0x2345},
      {"cvt.u32.u64 %r1, %rd1; shr.s32 %r2, %r1, 4; cvt.u64.u32 %rd9, %r2;", 0x80000000, 0xf8000000},
      {"cvt.u32.u64 %r1, %rd1; shr.u32 %r2, %r1, 33; cvt.u64.u32 %rd9, %r2;", 0x80000000, 0},
      {"cvt.u32.u64 %r1, %rd1; shl.b32 %r2, %r1, 4; cvt.u64.u32 %rd9, %r2;", 0x12345678, 0x23456780},
      {"cvt.u32.u64 %r1, %rd1; mul.wide.u32 %rd9, %r1, %r1;", 0xffffffff, 0xfffffffe00000001},
      {"cvt.u32.u64 %r1, %rd1; mul.wide.s32 %rd9, %r1, 3;", 0xffffffff, ~0ull - 2},
      {"cvt.u32.u64 %r1, %rd1; mul.hi.u32 %r2, %r1, %r1; cvt.u64.u32 %rd9, %r2;", 0xffffffff, 0xfffffffe},
      {"cvt.u32.u64 %r1, %rd1; mul.hi.s32 %r2, %r1, %r1; cvt.u64.u32 %rd9, %r2;", 0xffffffff, 0},
      {"mul.lo.s64 %rd9, %rd1, 3;", 0x5555555555555556, 2},
      {"cvt.u32.u64 %r1, %rd1; mad.lo.s32 %r2, %r1, 2, 7; cvt.u64.u32 %rd9, %r2;", 0x80000000, 7},
      {"cvt.u32.u64 %r1, %rd1; mad.wide.u32 %rd9, %r1, 2, %rd1;", 0x80000000, 0x180000000},
      {"and.b64 %rd4, %rd1, 1020; or.b64 %rd5, %rd4, 1; xor.b64 %rd9, %rd5, 3;", 0xffff, 1022},
      {"not.b64 %rd9, %rd1;", 0, ~0ull},
      {"cvt.u32.u64 %r1, %rd1; bfe.u32 %r2, %r1, 4, 8; cvt.u64.u32 %rd9, %r2;", 0xabcdef, 0xde},
      {"cvt.u32.u64 %r1, %rd1; bfe.s32 %r2, %r1, 4, 8; cvt.u64.u32 %rd9, %r2;", 0xabcdef, 0xffffffde},
      {"cvt.u32.u64 %r1, %rd1; bfe.u32 %r2, %r1, 28, 8; cvt.u64.u32 %rd9, %r2;", 0xf0000000, 0xf},
      {"bfe.s64 %rd9, %rd1, 60, 4;", 0x8000000000000000, ~0ull - 7},
      {"cvt.u32.u64 %r1, %rd1; bfi.b32 %r2, %r1, 0xffffffff, 8, 8; cvt.u64.u32 %rd9, %r2;", 0x12, 0xffff12ff},
      {"cvt.u32.u64 %r1, %rd1; bfi.b32 %r2, 0, %r1, 28, 8; cvt.u64.u32 %rd9, %r2;", 0xffffffff, 0x0fffffff},
      {"cvt.u32.u64 %r1, %rd1; prmt.b32 %r2, %r1, 0x55667788, 0x3210; cvt.u64.u32 %rd9, %r2;", 0x11223344, 0x11223344},
      {"cvt.u32.u64 %r1, %rd1; prmt.b32 %r2, %r1, 0x55667788, 0x4567; cvt.u64.u32 %rd9, %r2;", 0x11223344, 0x88776655},
      {"cvt.u32.u64 %r1, %rd1; prmt.b32 %r2, %r1, 0, 0x8880; cvt.u64.u32 %rd9, %r2;", 0x000000f4, 0xfffffff4},
      {"cvt.u32.u64 %r1, %rd1; prmt.b32 %r2, %r1, 0, 0x9991; cvt.u64.u32 %rd9, %r2;", 0x00007f00, 0x0000007f},
      {"cvt.u32.u64 %r1, %rd1; add.cc.u32 %r2, %r1, 1; addc.u32 %r3, 0, 0; cvt.u64.u32 %rd9, %r3;", 0xffffffff, 1},
      {"cvt.u32.u64 %r1, %rd1; add.cc.u32 %r2, %r1, 1; addc.u32 %r3, 0, 0; cvt.u64.u32 %rd9, %r3;", 0xfffffffe, 0},
      {"add.cc.u64 %rd4, %rd1, 1; addc.cc.u64 %rd5, %rd1, 0; addc.u64 %rd9, %rd5, 7;", ~0ull, 8},
      {"sub.cc.u64 %rd4, 0, %rd1; subc.u64 %rd9, 5, 0;", 1, 4},
      {"sub.cc.u64 %rd4, 0, %rd1; subc.u64 %rd9, 5, 0;", 0, 5},
      {"cvt.u32.u64 %r1, %rd1; sub.cc.u32 %r2, %r1, 2; subc.cc.u32 %r3, 0, 0; addc.u32 %r4, 0, 0;"
       "cvt.u64.u32 %rd9, %r4;", 1, 1},
      {"cvt.u32.u64 %r1, %rd1; shf.l.wrap.b32 %r2, %r1, %r1, 40; cvt.u64.u32 %rd9, %r2;", 0x12345678, 0x34567812},
      {"cvt.u32.u64 %r1, %rd1; shf.r.wrap.b32 %r2, %r1, %r1, 4; cvt.u64.u32 %rd9, %r2;", 0x12345678, 0x81234567},
      {"cvt.u32.u64 %r1, %rd1; shf.l.clamp.b32 %r2, 0, %r1, 40; cvt.u64.u32 %rd9, %r2;", 0x12345678, 0},
      {"cvt.u32.u64 %r1, %rd1; shf.r.clamp.b32 %r2, %r1, 0xff, 40; cvt.u64.u32 %rd9, %r2;", 0x12345678, 0xff},
      {"cvt.u32.u64 %r1, %rd1; shf.r.clamp.b32 %r2, %r1, 0xab, 8; cvt.u64.u32 %rd9, %r2;", 0x12345678, 0xab123456},
      {"setp.lt.s64 %p1, %rd1, 0; selp.u64 %rd9, 1, 2, %p1;", ~0ull, 1},
      {"setp.lt.u64 %p1, %rd1, 0; selp.u64 %rd9, 1, 2, %p1;", ~0ull, 2},
      {"setp.hi.u64 %p1, %rd1, 5; @%p1 bra L; mov.u64 %rd9, 7; bra E; L: mov.u64 %rd9, 8; E:", 6, 8},
      {"setp.ge.u64 %p1, %rd1, 5; @!%p1 bra L; mov.u64 %rd9, 7; bra E; L: mov.u64 %rd9, 8; E:", 6, 7},
      {"mov.u32 %r1, %tid.x; mov.u32 %r2, %ntid.x; mov.u32 %r3, %nctaid.y; add.s32 %r4, %r2, %r3;"
       "add.s32 %r5, %r4, %r1; cvt.u64.u32 %rd9, %r5;", 0, 2},
      {"mov.u64 %rd4, 0; L: add.s64 %rd4, %rd4, 3; sub.s64 %rd1, %rd1, 1;"
       "setp.ne.s64 %p1, %rd1, 0; @%p1 bra L; mov.u64 %rd9, %rd4;", 5, 15},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(compute(c.body, c.a), c.want);
  }
}

// Combines several kinds of load into one sum, so a mistake in any of them changes the result. The
// 16-byte alignment of tab suits the four-word vector load, which reads all 16 bytes at once.
TEST(Interpreter, VectorByteAndVariableAccess) {
  const std::string decls =
      ".global .align 16 .b8 tab[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};"
      ".global .align 8 .u64 zero[2];";
  const std::string body =
      "mov.u64 %rd4, tab; ld.global.nc.v4.u32 {%r1, %r2, %r3, %r4}, [%rd4];"
      "ld.global.u8 %rd5, [%rd4+15]; ld.global.s8 %r5, [tab+2];"
      "xor.b32 %r6, %r1, %r4; cvt.u64.u32 %rd6, %r6; shl.b64 %rd7, %rd6, 8;"
      "add.s64 %rd8, %rd7, %rd5; cvt.s64.s32 %rd10, %r5; add.s64 %rd11, %rd8, %rd10;"
      "ld.global.v2.u64 {%rd12, %rd13}, [zero]; or.b64 %rd14, %rd12, %rd13; add.s64 %rd9, %rd11, %rd14;";
  const ptx::Module m = ptx::parse(kernel(body, decls));
  // Has to be an ASSERT, since the next lines dereference the pointer.
  ASSERT_NE(m.variable("zero"), nullptr);
  EXPECT_FALSE(m.variable("zero")->initialised);
  EXPECT_EQ(m.variable("zero")->size, 16u);
  EXPECT_TRUE(m.variable("tab")->initialised);
  // Words are little-endian, so the first is 0x04030201 and the fourth 0x100f0e0d. Their xor,
  // 0x140c0c0c, is shifted left by 8; then come tab[15] = 16 from the unsigned byte load, tab[2] =
  // 3 from the signed one, and nothing from the variable without initialisers, which must read as
  // zero.
  EXPECT_EQ(compute(body, 0, decls), ((0x04030201ull ^ 0x100f0e0dull) << 8) + 16 + 3);
}

// The .nc suffix on a load is what sets read_only in the trace. Four accesses are expected: the
// body's three loads and the store that kernel() appends. The two ld.param instructions are not
// counted, and a vector load is one access of its full width, 8 bytes for v2.u32.
TEST(Interpreter, TracedAccessesNameTheReadOnlyPath) {
  const ptx::Module m = ptx::parse(kernel(
      "ld.global.nc.u32 %r1, [%rd3]; ld.global.u32 %r2, [%rd3+4]; ld.global.nc.v2.u32 {%r3, %r4}, [%rd3];"
      "cvt.u64.u32 %rd9, %r1;"));
  ptx::Memory memory(m);
  const std::uint64_t out = memory.allocate(Bytes(8, 0), "out");
  ptx::Launch launch;
  launch.params = ptx::ParamBlock(m.entries.at(0)).set(0, {0}).set(1, {out}).bytes();
  launch.trace = true;
  const ptx::Stats stats = ptx::run(m, m.entries.at(0), launch, memory);
  // One thread: its accesses in program order.
  ASSERT_EQ(stats.accesses.size(), 4u);
  const struct {
    bool store, read_only;
    std::uint64_t address, size;
  } want[] = {{false, true, out, 4}, {false, false, out + 4, 4}, {false, true, out, 8}, {true, false, out, 8}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stats.accesses[i].store, want[i].store);
    EXPECT_EQ(stats.accesses[i].read_only, want[i].read_only);
    EXPECT_EQ(stats.accesses[i].address, want[i].address);
    EXPECT_EQ(stats.accesses[i].size, want[i].size);
  }
}

TEST(Interpreter, UnsupportedInputIsAnErrorNamingTheLine) {
  const std::string head = ".version 9.0\n.target sm_75\n.address_size 64\n";
  struct Case {
    const char *name;
    std::string text;
    const char *message;
  } cases[] = {
      {"instruction", kernel("frobnicate.u32 %r1, %r2;"), "line 17: unsupported instruction frobnicate"},
      {"float type", kernel("add.f32 %r1, %r2, %r3;"), "line 17: missing or unsupported type"},
      {"state space", kernel("ld.shared.u32 %r1, [%rd3];"), "line 17: unsupported state space .shared"},
      {"local", kernel("st.local.u32 [%rd3], %r1;"), "line 17: unsupported state space .local"},
      {"modifier", kernel("add.sat.s32 %r1, %r2, %r3;"), "line 17: unsupported modifier .sat"},
      {"register", kernel("mov.u32 %r99, 1;"), "line 17: undeclared register %r99"},
      {"label", kernel("bra NOWHERE;"), "line 17: unknown label NOWHERE"},
      {"operands", kernel("add.s32 %r1, %r2;"), "line 17: expected 3 operands"},
      {"func", head + ".func f()\n{\nret;\n}\n", "line 4: device functions (.func) are not supported"},
      {"directive", head + ".blah 3;\n", "line 4: unknown directive"},
      {"semicolon", head + ".global .b8 x[4] = {1, 2, 3, 4}", "line 4: missing ';'"},
      {"initialiser", head + ".global .b8 x[2] = {1, 2, 3};\n", "line 4: x: 3 initialisers for 2 elements"},
      {"unclosed entry", head + ".visible .entry k()\n{\nret;\n", "line 4: entry k has no closing"},
      {"no version", ".target sm_75\n", "no .version"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is run: unsupported input must be refused by parse, even in code that no thread
    // would reach.
    const std::string e = error_of<ptx::Error>([&] { ptx::parse(c.text); });
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
  }
}

// These bodies parse, and fail only when the instruction executes. The output region is 8 bytes
// long, so a store at %rd3+8 starts just past it. k_a is 8 bytes as well, so [k_a+8] is refused
// although another parameter follows it.
TEST(Interpreter, FaultsAreErrorsNamingTheLine) {
  struct Case {
    const char *name;
    std::string body;
    std::uint64_t a;
    const char *message;
  } cases[] = {
      {"past the end", "st.global.u32 [%rd3+8], %r1;", 0, "line 17: store .global: 4 bytes at"},
      {"no region", "cvta.to.global.u64 %rd4, %rd1; ld.global.u32 %r1, [%rd4];", 16,
       "line 17: load .global: address 0x10 is outside every region"},
      {"gap", "ld.global.u32 %r1, [%rd3+4096];", 0, "outside every region"},
      {"misaligned", "ld.global.u32 %r1, [%rd3+2];", 0, "line 17: misaligned load of 4 bytes"},
      {"param", "ld.param.u64 %rd4, [k_a+8];", 0, "line 17: load outside parameter k_a"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = error_of<ptx::Error>([&] { compute(c.body, c.a); });
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
  }
  // A thread that runs past the last instruction (no ret).
  std::string text = kernel("bra END; END:");
  // Cuts the text just after the label, dropping the store and ret that kernel() appends, and
  // closes the body again. The search skips "bra END;" because it looks for the colon. END then
  // marks the position after the last instruction, and the branch takes the thread there.
  text = text.substr(0, text.find("END:") + 4) + "\n}\n";
  const ptx::Module m = ptx::parse(text);
  ptx::Memory memory(m);
  ptx::Launch launch;
  // Zero will do as the output address, since the store that would use it has been cut away.
  launch.params = ptx::ParamBlock(m.entries.at(0)).set(0, {0}).set(1, {0}).bytes();
  const std::string e = error_of<ptx::Error>([&] { ptx::run(m, m.entries.at(0), launch, memory); });
  EXPECT_NE(e.find("ran past the last instruction"), std::string::npos) << e;
}

// The launch is corrected step by step, so each run has one fault left to report. The order
// matters: parameters are filled in before the grid is set to zero, and the grid is restored
// before the block goes one past the limit of 1024.
TEST(Interpreter, BadLaunches) {
  const ptx::Module m = ptx::parse(kernel("mov.u64 %rd9, 1;"));
  ptx::Memory memory(m);
  const ptx::Entry &k = m.entries.at(0);
  ptx::Launch launch;
  EXPECT_NE(error_of<ptx::Error>([&] { ptx::run(m, k, launch, memory); }).find("parameter block of 0 bytes"),
            std::string::npos);
  launch.params = ptx::ParamBlock(k).set(0, {0}).set(1, {0}).bytes();
  launch.grid = 0;
  EXPECT_NE(error_of<ptx::Error>([&] { ptx::run(m, k, launch, memory); }).find("empty grid"), std::string::npos);
  launch.grid = 1;
  launch.block = 1025;
  EXPECT_NE(error_of<ptx::Error>([&] { ptx::run(m, k, launch, memory); }).find("1024"), std::string::npos);
  // Two values make 16 bytes for an 8-byte parameter, which set refuses at once. A parameter that
  // was never set is noticed only when bytes() builds the block, so the next check has to call it.
  EXPECT_NE(error_of<ptx::Error>([&] { ptx::ParamBlock(k).set(0, {1, 2}); }).find("k_a is 8 bytes, given 16"),
            std::string::npos);
  EXPECT_NE(error_of<ptx::Error>([&] { ptx::ParamBlock(k).set(0, {1}).bytes(); }).find("k_out was not set"),
            std::string::npos);
}

}  // namespace
