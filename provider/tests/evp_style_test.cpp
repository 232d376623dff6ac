// The cipher cases of evpciph_vectors.txt (OpenSSL's evp_test format,
// written from the published vectors) through the provider the way
// OpenSSL's evp_test drives a cipher: each case encrypted and decrypted
// (or as its Operation says), in one update, in updates of one byte and in
// three pieces, apart with input and output aligned or one byte off and in
// place, directly and through a copy of the keyed context, on the CPU and
// through the device.
#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <fstream>
#include <map>
#include <sstream>

#include "evp_cases.h"

namespace {

using ptest::Bytes;

// One case of the vector file. field keeps its "name = value" lines as text; line holds "line N",
// a form the test names depend on, since they cut the first five characters off.
struct Vector {
  std::string title, line;
  std::map<std::string, std::string> field;
};

// Splits the file into cases at blank lines. A Title line is kept out of the case's fields and
// stays in force for the cases after it until the next Title. Lines that start with '#' or lack "
// = " are skipped but still counted.
std::vector<Vector> read_vectors() {
  std::ifstream in(ORNITH_EVP_VECTORS);
  std::vector<Vector> out;
  std::string line, title;
  Vector v;
  int number = 0;
  // Stores the case gathered so far and starts a new one. The test for fields makes repeated blank
  // lines, or a Title standing alone, add nothing.
  auto flush = [&] {
    if (!v.field.empty()) out.push_back(v);
    v = Vector();
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "Title") {
      title = value;
      continue;
    }
    // Title and line number are taken at the case's first field, so the number points to where the
    // case starts and not to its end.
    if (v.field.empty()) {
      v.title = title;
      v.line = "line " + std::to_string(number);
    }
    v.field[key] = value;
  }
  // The last case has no blank line after it when the file ends right there.
  flush();
  return out;
}

struct Way {
  bool encrypt;
  int fragments;  // 0: one update; 1: one byte each; 3: three pieces
  int in_misalign, out_misalign;  // -1 for both: in place
  bool copy;
  size_t threshold;
};

// run_way: the evp_test loop over one buffer; true if the output matched.
std::string run_way(EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv, const Bytes &in,
                    const Bytes &want, const Way &w) {
  EVP_CIPHER_CTX *base = EVP_CIPHER_CTX_new(), *ctx = EVP_CIPHER_CTX_new();
  size_t threshold = w.threshold;
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_size_t("gpu-threshold", &threshold), OSSL_PARAM_END};
  std::string error;
  // Padding is off in both directions, so the output is as long as the input and the vectors need
  // no padding block. The copy is made after the key and padding are set but before any data.
  if (!EVP_CipherInit_ex2(base, cipher, key.data(), iv.empty() ? nullptr : iv.data(), w.encrypt,
                          params) ||
      !EVP_CIPHER_CTX_set_padding(base, 0))
    error = "init: " + ptest::errors();
  else if (w.copy && !EVP_CIPHER_CTX_copy(ctx, base))
    error = "copy: " + ptest::errors();
  EVP_CIPHER_CTX *use = w.copy ? ctx : base;
  // Room for input and output side by side. With 64 bytes of input the buffer has 192: the input
  // ends at 65 at most, and the output starts at 80 or 81 and ends by 145.
  Bytes buffer(2 * in.size() + 64);
  unsigned char *src, *dst;
  if (w.in_misalign < 0) {
    src = dst = buffer.data();
  } else {
    src = buffer.data() + w.in_misalign;
    dst = buffer.data() + in.size() + 16 + w.out_misalign;
  }
  std::copy(in.begin(), in.end(), src);
  std::vector<size_t> pieces;
  // An input under three bytes cannot be cut in three and goes in one update; 64 bytes in three
  // pieces are 1, 62 and 1.
  if (w.fragments == 0 || in.size() < 3) pieces = {in.size()};
  else if (w.fragments == 1) pieces.assign(in.size(), 1);
  else pieces = {1, in.size() - 2, 1};
  // Output and input positions are counted apart, because ECB holds back an unfinished block:
  // after 15 updates of one byte at is 15 and got still 0.
  size_t got = 0, at = 0;
  for (size_t p : pieces) {
    if (!error.empty()) break;
    int outl = 0;
    if (!EVP_CipherUpdate(use, dst + got, &outl, src + at, static_cast<int>(p)))
      error = "update: " + ptest::errors();
    got += static_cast<size_t>(outl);
    at += p;
  }
  int outl = 0;
  if (error.empty() && !EVP_CipherFinal_ex(use, dst + got, &outl)) error = "final: " + ptest::errors();
  got += static_cast<size_t>(outl);
  // The lengths are compared first, so that the byte comparison covers exactly what was written.
  if (error.empty() && (got != want.size() || !std::equal(want.begin(), want.end(), dst)))
    error = "output differs";
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_CTX_free(base);
  return error;
}

// Read once, at the first call. That call comes from the suite's instantiation below, during
// static initialisation, which a function's own static handles whatever the order.
const std::vector<Vector> &vectors() {
  static const std::vector<Vector> all = read_vectors();
  return all;
}

class EvpStyle : public ::testing::TestWithParam<size_t> {};

// A file that cannot be opened reads as no cases, and the suite below would then have nothing to
// run; this test makes that a failure.
TEST(EvpStyleFile, HasCases) { EXPECT_GE(vectors().size(), 30u) << ORNITH_EVP_VECTORS; }

TEST_P(EvpStyle, Case) {
  const Vector &v = vectors()[GetParam()];
  SCOPED_TRACE(v.title + ", " + v.line + ": " + v.field.at("Cipher"));
  EVP_CIPHER *cipher = ptest::fetch(v.field.at("Cipher"), "ornith");
  ASSERT_NE(cipher, nullptr) << ptest::errors();
  const Bytes key = ptest::hex(v.field.at("Key"));
  const Bytes iv = v.field.count("IV") ? ptest::hex(v.field.at("IV")) : Bytes();
  const Bytes plain = ptest::hex(v.field.at("Plaintext")), sealed = ptest::hex(v.field.at("Ciphertext"));
  const std::string op = v.field.count("Operation") ? v.field.at("Operation") : "";
  int ways = 0;
  // An Operation of ENCRYPT or DECRYPT leaves one direction; without one both run, up to 2 * 3 * 3
  // * 2 * 2 = 72 ways, or 36 without a device.
  for (bool encrypt : {true, false}) {
    if ((op == "ENCRYPT" && !encrypt) || (op == "DECRYPT" && encrypt)) continue;
    for (int fragments : {0, 1, 3})
      for (int misalign : {0, 1, -1})
        for (bool copy : {false, true})
          for (size_t threshold : {SIZE_MAX - 1, size_t{0}}) {
            if (threshold == 0 && !ptest::device()) continue;  // the CPU's ways only
            // The output's offset is the opposite of the input's: misalign 0 gives 0 and 1,
            // misalign 1 gives 1 and 0, and -1 gives -1 for both, which is in place.
            const Way w{encrypt, fragments, misalign, misalign < 0 ? -1 : 1 - misalign, copy, threshold};
            const std::string e = run_way(cipher, key, iv, encrypt ? plain : sealed,
                                          encrypt ? sealed : plain, w);
            EXPECT_EQ(e, "") << (encrypt ? "encrypt" : "decrypt") << ", fragments " << fragments
                             << ", misalign " << misalign << (copy ? ", copied context" : "")
                             << (threshold == 0 ? ", device" : ", CPU");
            ++ways;
          }
  }
  EXPECT_GT(ways, 0);
  EVP_CIPHER_free(cipher);
}

INSTANTIATE_TEST_SUITE_P(Vectors, EvpStyle, ::testing::Range<size_t>(0, vectors().size()),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                           std::string n = vectors()[i.param].field.at("Cipher") + "_line" +
                                           vectors()[i.param].line.substr(5);
                           for (char &c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
