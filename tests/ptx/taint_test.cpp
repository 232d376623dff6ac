// The taint check (ptx/taint.h): the library's table kernel flagged for its
// secret-indexed table loads, a constant-time kernel clean, how secrets move
// through each instruction, and each planted fault found.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "ptx/fatbin.h"
#include "ptx/ir.h"
#include "ptx/ptx.h"
#include "ptx/taint.h"

namespace {

using ptx::taint::Finding;
using ptx::taint::Kind;

// The PTX of the first configured architecture in the device image of the
// ELF file at |path|.
ptx::Module image_ptx(const std::string &path) {
  for (const auto &e : fatbin::parse(fatbin::read_section(path, ".nv_fatbin")))
    if (e.kind == fatbin::kKindPtx && e.arch == ORNITH_DEVICE_ARCH) return ptx::parse(fatbin::ptx_text(e));
  throw std::runtime_error(path + ": no PTX for sm_" + std::to_string(ORNITH_DEVICE_ARCH));
}

std::string findings_text(const std::vector<Finding> &findings) {
  std::string out;
  for (const Finding &f : findings) out += ptx::taint::format(f) + "\n";
  return out;
}

TEST(Taint, FlagsEveryTableLoadOfTheLibrarysKernel) {
  const ptx::Module m = image_ptx(ORNITH_LIBRARY_PATH);
  ASSERT_EQ(m.entries.size(), 6u);
  // The encryption tables: every secret address points into one of them.
  std::set<std::string> tables;
  for (const auto &v : m.variables)
    if (v.name.rfind("cTe", 0) == 0) tables.insert(v.name);
  ASSERT_EQ(tables.size(), 5u);
  for (const ptx::Entry &e : m.entries) {
    SCOPED_TRACE(e.name);
    const std::vector<Finding> found = ptx::taint::check(m, e);
    // One per table lookup: four columns of four a round, every round (the
    // round count is the kernel template's argument, ILi10E for 10).
    const unsigned long rounds = std::stoul(e.name.substr(e.name.find("ILi") + 3));
    EXPECT_EQ(found.size(), 16 * rounds);
    std::set<std::string> indexed;
    for (const Finding &f : found) {
      SCOPED_TRACE(ptx::taint::format(f));
      EXPECT_EQ(f.kind, Kind::SecretAddress);
      EXPECT_EQ(f.text.rfind("ld.global.nc.u32 ", 0), 0u);
      EXPECT_NE(f.why.find("depends on a secret loaded at line"), std::string::npos);
      EXPECT_TRUE(tables.count(f.base));
      indexed.insert(f.base);
    }
    EXPECT_EQ(indexed, tables);  // each table, indexed by state bytes
  }
}

TEST(Taint, PassesTheConstantTimeFixture) {
  const ptx::Module m = image_ptx(ORNITH_TAINT_FIXTURE);
  ASSERT_EQ(m.entries.size(), 1u);
  const ptx::Entry &e = m.entries[0];
  EXPECT_EQ(findings_text(ptx::taint::check(m, e)), "");
  // Not clean for want of code: it loads, rotates, loops and stores.
  std::set<ptx::Op> ops;
  bool loops = false;
  for (std::size_t i = 0; i < e.code.size(); ++i) {
    ops.insert(e.code[i].op);
    loops |= e.code[i].op == ptx::Op::Bra && e.code[i].target <= static_cast<int>(i);
  }
  EXPECT_TRUE(loops);
  for (ptx::Op op : {ptx::Op::Ld, ptx::Op::St, ptx::Op::Shf, ptx::Op::Setp, ptx::Op::Selp})
    EXPECT_TRUE(ops.count(op)) << static_cast<int>(op);
}

TEST(Taint, FlagsTheFixturesPlantedLeak) {
  std::ifstream in(ORNITH_TAINT_PLANTED);
  const ptx::Module m = ptx::parse({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  const std::vector<Finding> found = ptx::taint::check(m, m.entries.at(0));
  ASSERT_FALSE(found.empty());
  for (const Finding &f : found) {
    EXPECT_EQ(f.kind, Kind::SecretAddress) << ptx::taint::format(f);
    EXPECT_EQ(f.text.rfind("ld.global", 0), 0u) << ptx::taint::format(f);
  }
}

// A one-thread kernel for the cases below: %rd3 is the global address of a
// public pointer, %r1 the secret word loaded from it, %r2 the public count,
// %rd4 the address of a module table; then |body|, one statement a line
// where it has line breaks.
std::string kernel(const std::string &body) {
  return ".version 7.0\n.target sm_52\n.address_size 64\n.global .align 4 .b8 tab[64];\n"
         ".visible .entry k(\n.param .u64 k_a,\n.param .u64 k_n\n)\n{\n"
         ".reg .pred %p<4>;\n.reg .b32 %r<16>;\n.reg .b64 %rd<16>;\n"
         "ld.param.u64 %rd1, [k_a];\nld.param.u64 %rd2, [k_n];\ncvta.to.global.u64 %rd3, %rd1;\n"
         "ld.global.u32 %r1, [%rd3];\ncvt.u32.u64 %r2, %rd2;\nmov.u64 %rd4, tab;\n" +
         body + "\nret;\n}\n";
}

// The PTX line of the first statement of |text| that starts with |statement|.
int line_of(const std::string &text, const std::string &statement) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (++n, line.rfind(statement, 0) == 0) return n;
  return 0;
}

std::vector<Finding> check(const std::string &body) {
  const ptx::Module m = ptx::parse(kernel(body));
  return ptx::taint::check(m, m.entries.at(0));
}

// How secrets move: each case computes %r3, which the probe then uses as
// an address; the probe is flagged exactly when %r3 is secret.
TEST(Taint, PropagationRules) {
  const std::string probe = "\ncvt.u64.u32 %rd9, %r3;\nadd.s64 %rd10, %rd3, %rd9;\nld.global.u32 %r9, [%rd10];";
  struct Case {
    const char *body;
    bool secret;
  } cases[] = {
      {"mov.b32 %r3, %r1;", true},
      {"mov.b32 %r3, %r2;", false},
      {"mov.u32 %r3, %tid.x;", false},
      {"add.s32 %r3, %r2, %r1;", true},
      {"sub.s32 %r3, %r2, 7;", false},
      {"sub.s32 %r3, %r1, %r2;", true},
      {"mul.lo.s32 %r3, %r2, %r1;", true},
      {"mul.hi.u32 %r3, %r1, 3;", true},
      {"mul.wide.u32 %rd5, %r1, 4; cvt.u32.u64 %r3, %rd5;", true},
      {"mad.lo.s32 %r3, %r2, 3, %r1;", true},
      {"mad.hi.u32 %r3, %r2, %r2, %r1;", true},
      {"mad.wide.u32 %rd5, %r2, 4, %rd2; cvt.u32.u64 %r3, %rd5;", false},
      {"cvt.u64.u32 %rd5, %r1; mad.wide.u32 %rd6, %r2, 4, %rd5; cvt.u32.u64 %r3, %rd6;", true},
      {"and.b32 %r3, %r1, 255;", true},
      {"or.b32 %r3, %r2, %r1;", true},
      {"xor.b32 %r3, %r1, %r1;", true},  // no algebra: any secret operand
      {"not.b32 %r3, %r1;", true},
      {"shl.b32 %r3, %r2, %r1;", true},
      {"shr.u32 %r3, %r1, 24;", true},
      {"shr.u32 %r3, %r2, 24;", false},
      {"bfe.u32 %r3, %r2, %r1, 8;", true},
      {"bfi.b32 %r3, %r1, %r2, 0, 8;", true},
      {"prmt.b32 %r3, %r2, 0, %r1;", true},
      {"prmt.b32 %r3, %r2, 0, 0x4440;", false},
      {"shf.l.wrap.b32 %r3, %r2, %r1, 8;", true},
      {"shf.r.clamp.b32 %r3, %r2, %r2, %r1;", true},
      {"shf.l.wrap.b32 %r3, %r2, %r2, 8;", false},
      {"cvt.u64.u32 %rd5, %r1; cvt.u32.u64 %r3, %rd5;", true},
      {"cvta.global.u64 %rd5, %rd4; cvt.u32.u64 %r3, %rd5;", false},
      // Predicates: set from a secret, combined, selected on.
      {"setp.eq.u32 %p1, %r1, 0; selp.u32 %r3, 1, 2, %p1;", true},
      {"setp.eq.u32 %p1, %r1, 0; or.pred %p2, %p3, %p1; selp.u32 %r3, 1, 2, %p2;", true},
      {"setp.eq.u32 %p1, %r2, 0; selp.u32 %r3, %r1, 2, %p1;", true},
      {"setp.eq.u32 %p1, %r2, 0; selp.u32 %r3, 1, %r2, %p1;", false},
      // The carry flag, written by .cc, read by addc and subc.
      {"add.cc.u32 %r4, %r1, 1; addc.u32 %r3, %r2, 0;", true},
      {"add.cc.u32 %r4, %r2, 1; addc.u32 %r3, %r2, 0;", false},
      {"add.cc.u32 %r4, %r1, 1; addc.cc.u32 %r5, %r2, 0; addc.u32 %r3, 0, 0;", true},
      {"sub.cc.u32 %r4, %r2, %r1; subc.u32 %r3, 0, 0;", true},
      {"add.cc.u32 %r4, %r1, 1; add.cc.u32 %r5, %r2, 1; addc.u32 %r3, 0, 0;", false},
      {"add.cc.u32 %r4, %r1, 1; addc.u32 %r5, 0, 0; add.s32 %r3, %r2, 1;", false},
      // A write replaces; a predicated one is a select on its guard.
      {"mov.b32 %r3, %r1; mov.b32 %r3, %r2;", false},
      {"setp.eq.u32 %p1, %r1, 0; mov.b32 %r3, %r2; @%p1 mov.b32 %r3, 5;", true},
      {"setp.eq.u32 %p1, %r2, 0; mov.b32 %r3, %r2; @!%p1 mov.b32 %r3, %r1;", true},
      {"setp.eq.u32 %p1, %r2, 0; mov.b32 %r3, %r1; @%p1 mov.b32 %r3, 5;", true},
      {"setp.eq.u32 %p1, %r2, 0; mov.b32 %r3, %r2; @%p1 mov.b32 %r3, 5;", false},
      // Memory: every load but a parameter's is secret, vector lanes too,
      // a variable's address is public.
      {"ld.global.v2.u32 {%r4, %r3}, [%rd3+8];", true},
      {"ld.global.u32 %r3, [%rd4+4];", true},
      {"ld.param.u64 %rd5, [k_n]; cvt.u32.u64 %r3, %rd5;", false},
      {"cvt.u32.u64 %r3, %rd4;", false},
      {"st.global.u32 [%rd3+4], %r2; ld.global.u32 %r3, [%rd3+4];", true},
      // Paths join: secret on one of them is secret after.
      {"setp.eq.u32 %p1, %r2, 0; mov.b32 %r3, %r2;\n@%p1 bra SKIP;\nmov.b32 %r3, %r1;\nSKIP:", true},
      {"mov.b32 %r3, %r2;\nbra SKIP;\nmov.b32 %r3, %r1;\nSKIP:", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    const std::string text = kernel(c.body + probe);
    const std::vector<Finding> found = check(c.body + probe);
    if (!c.secret) {
      EXPECT_EQ(findings_text(found), "");
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << findings_text(found);
    EXPECT_EQ(found[0].kind, Kind::SecretAddress);
    EXPECT_EQ(found[0].line, line_of(text, "ld.global.u32 %r9"));
  }
}

// Each fault a constant-time kernel must not have, planted: the kind found
// and the instruction it is found at.
TEST(Taint, FindsEachPlantedFault) {
  struct Case {
    const char *name, *body;
    Kind kind;
    const char *at;
  } cases[] = {
      {"secret-indexed load", "cvt.u64.u32 %rd5, %r1;\nadd.s64 %rd6, %rd4, %rd5;\nld.global.u32 %r4, [%rd6];",
       Kind::SecretAddress, "ld.global.u32 %r4, [%rd6]"},
      {"secret-indexed store", "cvt.u64.u32 %rd5, %r1;\nadd.s64 %rd6, %rd3, %rd5;\nst.global.u32 [%rd6+4], %r2;",
       Kind::SecretAddress, "st.global.u32 [%rd6+4], %r2"},
      {"branch on a secret", "setp.ne.u32 %p1, %r1, 0;\n@%p1 bra DONE;\nst.global.u32 [%rd3], %r2;\nDONE:",
       Kind::SecretBranch, "@%p1 bra DONE"},
      {"return on a secret", "setp.ne.u32 %p1, %r1, 0;\n@!%p1 ret;\nst.global.u32 [%rd3], %r2;",
       Kind::SecretBranch, "@!%p1 ret"},
      {"store on a secret predicate", "setp.ne.u32 %p1, %r1, 0;\n@%p1 st.global.u32 [%rd3], %r2;",
       Kind::SecretGuard, "@%p1 st.global.u32 [%rd3], %r2"},
      {"load on a secret predicate", "setp.ne.u32 %p1, %r1, 0;\n@%p1 ld.global.u32 %r4, [%rd3+4];",
       Kind::SecretGuard, "@%p1 ld.global.u32 %r4, [%rd3+4]"},
      // The index turns secret two iterations in: found only at the fixpoint.
      {"through the loop's back edge",
       "mov.u32 %r3, 0;\nmov.u32 %r6, 0;\nmov.u32 %r5, %r2;\nLOOP:\ncvt.u64.u32 %rd5, %r3;\n"
       "add.s64 %rd6, %rd3, %rd5;\nld.global.u32 %r4, [%rd6];\nmov.b32 %r3, %r6;\nmov.b32 %r6, %r1;\n"
       "sub.s32 %r5, %r5, 1;\nsetp.ne.s32 %p1, %r5, 0;\n@%p1 bra LOOP;",
       Kind::SecretAddress, "ld.global.u32 %r4, [%rd6]"},
      {"through a carry",
       "add.cc.u64 %rd5, %rd2, 1;\ncvt.u64.u32 %rd6, %r1;\naddc.cc.u64 %rd7, %rd6, 0;\naddc.u64 %rd8, 0, 0;\n"
       "add.s64 %rd9, %rd3, %rd8;\nst.global.u32 [%rd9], %r2;",
       Kind::SecretAddress, "st.global.u32 [%rd9], %r2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = kernel(c.body);
    const std::vector<Finding> found = check(c.body);
    ASSERT_EQ(found.size(), 1u) << findings_text(found);
    const Finding &f = found[0];
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.text, c.at);
    EXPECT_EQ(f.line, line_of(text, c.at));
    EXPECT_EQ(f.secret_line, line_of(text, "ld.global.u32 %r1"));
    EXPECT_EQ(f.entry, "k");
  }
}

TEST(Taint, FindingsSayWhereTheSecretCameFrom) {
  const std::string body = "cvt.u64.u32 %rd5, %r1;\nadd.s64 %rd6, %rd4, %rd5;\nld.global.u32 %r4, [%rd6];\n"
                           "setp.ne.u32 %p1, %r4, 0;\n@%p1 st.global.u32 [%rd3], %r2;";
  const std::string text = kernel(body);
  const std::vector<Finding> found = check(body);
  ASSERT_EQ(found.size(), 2u);
  const std::string secret = std::to_string(line_of(text, "ld.global.u32 %r1"));
  EXPECT_EQ(ptx::taint::format(found[0]),
            "k: PTX line " + std::to_string(line_of(text, "ld.global.u32 %r4")) +
                ": secret address: ld.global.u32 %r4, [%rd6]: ld.global.u32 address %rd6 (into tab) "
                "depends on a secret loaded at line " + secret);
  EXPECT_EQ(found[0].base, "tab");
  // The predicate depends on the table word, loaded (secret) at its own line.
  EXPECT_EQ(ptx::taint::format(found[1]),
            "k: PTX line " + std::to_string(line_of(text, "@%p1 st")) +
                ": secret guard: @%p1 st.global.u32 [%rd3], %r2: st.global.u32 guarded by %p1, which "
                "depends on a secret loaded at line " + std::to_string(line_of(text, "ld.global.u32 %r4")));
}

TEST(Taint, UnreachedCodeIsNotChecked) {
  EXPECT_EQ(findings_text(check("bra END;\ncvt.u64.u32 %rd5, %r1;\nadd.s64 %rd6, %rd3, %rd5;\n"
                                "ld.global.u32 %r4, [%rd6];\nEND:")),
            "");
}

TEST(Taint, AnInstructionWithoutARuleIsAnError) {
  ptx::Module m = ptx::parse(kernel("mov.b32 %r3, %r2;"));
  for (ptx::Instruction &ins : m.entries.at(0).code)
    if (ins.text == "mov.b32 %r3, %r2") ins.op = static_cast<ptx::Op>(255);
  try {
    ptx::taint::check(m, m.entries.at(0));
    FAIL() << "no error";
  } catch (const ptx::Error &e) {
    EXPECT_NE(std::string(e.what()).find("the taint check has no rule for: mov.b32 %r3, %r2"),
              std::string::npos)
        << e.what();
  }
  // Indirect branches and calls do not parse, so nothing reaches the check
  // unread.
  for (const char *body : {"brx.idx %r1, TARGETS;", "call f, ();"})
    EXPECT_THROW(ptx::parse(kernel(body)), ptx::Error) << body;
}

}  // namespace
