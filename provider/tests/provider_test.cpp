// The ornith provider's six ciphers against the default provider's, through
// EVP, on seeded random keys, IVs and data: every key size and mode, streams
// of update sizes (small, around the device threshold and the staging
// pieces, large), in place and apart, both directions; the published
// vectors; context copies, re-initialisation, parameters and errors.
//
// Built twice: against the system's libcrypto.so.3 (the provider loaded
// into a libcrypto that is not libornith's) and against libornith, whose
// embedded OpenSSL is then the program's. Both find ornith.so through
// OPENSSL_MODULES.
#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <climits>
#include <cstring>
#include <thread>

#include "../tuning.h"
#include "evp_cases.h"
#include "vectors.h"

namespace {

using ptest::Bytes;
using ptest::Stream;
using ornith_provider::kDefaultGpuThreshold;
using ornith_provider::kPiece;

// The names carry the key size and mode: key_bytes and is_ctr read both back out of the string,
// and the suites turn each '-' into '_' to make test names.
constexpr const char *kNames[] = {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR",
                                  "AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
// The threshold the table sets on its contexts, so that the sizes around
// it stay small; kDefault runs the provider's own.
constexpr size_t kThreshold = 4096;
// The same marker ptest::run takes for "set no gpu-threshold". A row that wants an unreachable
// threshold therefore uses SIZE_MAX - 1, which run does pass to the provider.
constexpr size_t kDefault = SIZE_MAX;

// One row of the table: a cipher and a stream, expanded by cases() and run by Differential. The
// name becomes the gtest parameter name, so it must be unique and hold only letters, digits and
// underscores.
struct Case {
  std::string name;
  std::string cipher;
  // Bytes that run feeds in. This can exceed the sum of stream.updates, because run gives the last
  // update whatever is left.
  size_t total;
  Stream stream;
};

// A name with neither 128 nor 192 in it falls through to 32 bytes.
size_t key_bytes(const std::string &name) { return name.find("128") != std::string::npos ? 16 : name.find("192") != std::string::npos ? 24 : 32; }
bool is_ctr(const std::string &name) { return name.find("CTR") != std::string::npos; }

// Crosses every shape with every cipher, both directions, in place and apart, and for ECB with and
// without padding, dropping the in-place combinations that run cannot do. CTR ignores padding, so
// its pad loop runs once: 16 shapes give 64 rows per CTR cipher when no shape is left out.
std::vector<Case> cases() {
  struct Shape {
    const char *name;
    size_t total;
    // The last entry only marks that there is a last update; its real size is the remainder. For
    // threshold_odd_start, 12288 bytes go in as 5, 4099, 1 and then 8183, not 4095.
    std::vector<size_t> updates;
    size_t threshold;
  };
  const std::vector<Shape> shapes = {
      {"one_byte", 1, {1}, kThreshold},
      {"bytes15", 15, {15}, kThreshold},
      {"block", 16, {16}, kThreshold},
      {"bytes17", 17, {17}, kThreshold},
      {"small_mixed", 200, {1, 15, 16, 17, 33, 1, 2}, kThreshold},
      {"threshold_minus_1", kThreshold - 1, {kThreshold - 1}, kThreshold},
      {"threshold", kThreshold, {kThreshold}, kThreshold},
      {"threshold_plus_1", kThreshold + 1, {kThreshold + 1}, kThreshold},
      {"threshold_odd_start", 3 * kThreshold, {5, kThreshold + 3, 1, kThreshold - 1}, kThreshold},
      {"piece_minus_1", kPiece - 1, {kPiece - 1}, kThreshold},
      {"piece", kPiece, {kPiece}, kThreshold},
      {"piece_plus_17", kPiece + 17, {kPiece + 17}, kThreshold},
      {"pieces_mixed", 2 * kPiece + 100, {7, kPiece, 9, kPiece + 1}, kThreshold},
      {"large", 3 * kPiece + 5, {3 * kPiece + 5}, kThreshold},
      {"default_threshold", 2 * kDefaultGpuThreshold,
       {kDefaultGpuThreshold - 1, kDefaultGpuThreshold + 1}, kDefault},
      {"cpu_only", kPiece + 3, {kPiece + 3}, SIZE_MAX - 1},
  };
  // Under a sanitizer the emulated device moves a few MB/s, so the rows at
  // the provider's own threshold (32 MiB a case) are left to the plain
  // builds; the rows at the table's threshold take the same paths.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = false;
#endif
  std::vector<Case> out;
  for (const char *cipher : kNames) {
    std::string cname(cipher);
    // gtest refuses '-' in a parameter name.
    for (char &ch : cname)
      if (ch == '-') ch = '_';
    for (const Shape &sh : shapes)
      for (int dir = 0; dir < 2 && !(kSanitized && sh.threshold == kDefault); ++dir)
        for (int place = 0; place < 2; ++place)
          for (int pad = 1; pad >= (is_ctr(cipher) ? 1 : 0); --pad) {
            Stream s;
            s.updates = sh.updates;
            s.encrypt = dir == 0;
            s.in_place = place == 1;
            s.pad = pad == 1;
            s.threshold = sh.threshold;
            size_t total = sh.total;
            // Rounding up applies to unpadded ECB and to ECB decryption: 17 becomes 32, 200
            // becomes 208. Padded encryption apart keeps the odd length, so final has a partial
            // block to pad.
            if (!is_ctr(cipher)) {
              // Without padding ECB takes whole blocks; in place, no
              // block may be held back between calls.
              if (!s.pad || !s.encrypt) total = (total + 15) / 16 * 16;
              // run writes each call's output at its input's offset, which works only if every
              // call returns as many bytes as it took. The shape bytes17 is dropped here, while
              // threshold with its single 4096 stays. Padded decryption is dropped at any size,
              // since it keeps the last block until final.
              if (s.in_place) {
                bool aligned = true;
                for (size_t u : s.updates) aligned = aligned && u % 16 == 0;
                if (!aligned || (!s.encrypt && s.pad)) continue;
                total = (total + 15) / 16 * 16;
              }
            }
            // Cipher, shape, direction, placement and, for ECB, padding together make the name
            // unique, for example AES_128_ECB_block_enc_in_place_nopad.
            std::string name = cname + "_" + sh.name + (s.encrypt ? "_enc" : "_dec") +
                               (s.in_place ? "_in_place" : "_apart") +
                               (is_ctr(cipher) ? "" : (s.pad ? "_pad" : "_nopad"));
            // The adjusted total goes in, while the update sizes stay as the shape lists them;
            // run's last update absorbs the difference.
            out.push_back({name, cipher, total, s});
          }
  }
  return out;
}

class Differential : public ::testing::TestWithParam<Case> {};

// Sends the same key, IV, data and update sizes through both providers and compares the outputs.
// The threshold reaches ornith alone, because run sets that parameter only for a cipher whose
// provider has that name.
TEST_P(Differential, EqualsTheDefaultProvider) {
  const Case &c = GetParam();
  // The marker is replaced by the real default before predicting the path. Compared as SIZE_MAX,
  // no update would seem to reach the threshold, and the row would not be skipped on a machine
  // without a device.
  const size_t threshold = c.stream.threshold == kDefault ? kDefaultGpuThreshold : c.stream.threshold;
  bool crosses = false;
  for (size_t u : c.stream.updates) crosses = crosses || (u >= threshold && u <= c.total);
  // ECB decryption runs on the CPU with or without a device.
  const bool on_device = crosses && (c.stream.encrypt || is_ctr(c.cipher));
  // Skipping keeps a pass from suggesting that the device path was compared when the provider had
  // only the CPU to run on.
  if (on_device && !ptest::device()) GTEST_SKIP() << ptest::kNoDevice;
  SCOPED_TRACE(ptest::seed_trace());
  // Mixing the row's name into the seed gives each row its own bytes, independent of which rows
  // ran before it, so one row can be repeated alone with the same seed.
  std::mt19937_64 rng(ptest::seed() ^ std::hash<std::string>()(c.name));
  const Bytes key = ptest::random_bytes(rng, key_bytes(c.cipher));
  // An empty IV makes run pass a null pointer to init, as suits ECB.
  const Bytes iv = is_ctr(c.cipher) ? ptest::random_bytes(rng, 16) : Bytes();
  Bytes data = ptest::random_bytes(rng, c.total);
  EVP_CIPHER *mine = ptest::fetch(c.cipher, "ornith"), *theirs = ptest::fetch(c.cipher, "default");
  ASSERT_NE(mine, nullptr) << ptest::errors();
  ASSERT_NE(theirs, nullptr) << ptest::errors();
  if (!c.stream.encrypt && !is_ctr(c.cipher)) {
    // Decrypt what the default provider encrypted, with that padding.
    Stream enc;
    // No update sizes are set, so run's loop goes round once and takes all the data in one call.
    enc.pad = c.stream.pad;
    // Chosen so that the ciphertext comes out at exactly c.total bytes. With padding, a total of
    // 32 gives 21 bytes of plaintext, which pad back to 32; a total of 16 gives 5, which pad to
    // 16. Without padding the lengths are equal.
    const size_t plain = c.stream.pad ? (c.total > 16 ? c.total - 16 + 5 : 5) : c.total;
    data.resize(plain);
    ptest::Result e = ptest::run(theirs, key, iv, data, enc);
    ASSERT_TRUE(e.ok) << e.error;
    // From here on the input is valid ciphertext, so a padded final can succeed in both providers.
    data = e.out;
  }
  const ptest::Result want = ptest::run(theirs, key, iv, data, c.stream);
  const ptest::Result got = ptest::run(mine, key, iv, data, c.stream);
  ASSERT_TRUE(want.ok) << want.error;
  ASSERT_TRUE(got.ok) << got.error;
  // This has to stop the test on a mismatch: the scan below indexes both outputs up to the length
  // of one.
  ASSERT_EQ(got.out.size(), want.out.size());
  // Finding the first differing byte keeps the failure message short, where comparing the vectors
  // directly would print buffers of several pieces.
  size_t first = 0;
  while (first < got.out.size() && got.out[first] == want.out[first]) ++first;
  EXPECT_EQ(first, got.out.size()) << "first difference at byte " << first;
  EVP_CIPHER_free(mine);
  EVP_CIPHER_free(theirs);
}

INSTANTIATE_TEST_SUITE_P(Table, Differential, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

// ---- the published vectors, on the CPU and through the device ---------------

struct VectorCase {
  const char *name;
  const char *cipher;
  const vectors::Message *message;
};

// The parameter packs two choices into 0 to 11: the remainder by 6 picks the message (0 to 2 CTR,
// 3 to 5 ECB), and values below 6 use the device. Thus 8 is kCtr[2] on the CPU. The range given to
// the suite must stay twice the length of the message list.
class Vectors : public ::testing::TestWithParam<size_t> {};

// Checks ornith against fixed answers rather than against the default provider, so an error common
// to both implementations would still show.
TEST_P(Vectors, Sp800_38a) {
  const vectors::Message *all[] = {&vectors::kCtr[0], &vectors::kCtr[1], &vectors::kCtr[2],
                                   &vectors::kEcb[0], &vectors::kEcb[1], &vectors::kEcb[2]};
  const vectors::Message &m = *all[GetParam() % 6];
  const bool ctr = GetParam() % 6 < 3;
  // A threshold of 0 is reached by an update of any size. SIZE_MAX - 1 is reached by none of
  // these, and differs from SIZE_MAX, which would leave the provider's own setting in force.
  const size_t threshold = GetParam() < 6 ? 0 : SIZE_MAX - 1;  // device, then CPU
  const Bytes key = ptest::hex(m.key);
  // The key's decoded length picks the cipher, so the vector table needs no cipher name of its
  // own.
  const std::string name = std::string(key.size() == 16 ? "AES-128" : key.size() == 24 ? "AES-192" : "AES-256") +
                           (ctr ? "-CTR" : "-ECB");
  SCOPED_TRACE(std::string(m.name) + (threshold == 0 ? " through the device" : " on the CPU"));
  ptest::providers();
  if (threshold == 0 && !ptest::device()) GTEST_SKIP() << ptest::kNoDevice;
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), "provider=ornith");
  ASSERT_NE(cipher, nullptr) << ptest::errors();
  const Bytes iv = ctr ? ptest::hex(vectors::kSp800Counter) : Bytes();
  const Bytes plain = ptest::hex(vectors::kSp800Plaintext), cipher_text = ptest::hex(m.ciphertext);
  Stream s;
  // The published ciphertext is as long as the plaintext; padding would make ECB add a block of 16
  // bytes at final.
  s.pad = false;
  s.threshold = threshold;
  // Each split adds up to 64 bytes in whole blocks. run makes a new context every time, so
  // encryption and decryption both start again from the initial counter.
  for (std::vector<size_t> updates : {std::vector<size_t>{64}, {16, 48}, {32, 32}}) {
    s.updates = updates;
    s.encrypt = true;
    ptest::Result r = ptest::run(cipher, key, iv, plain, s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, cipher_text);
    s.encrypt = false;
    r = ptest::run(cipher, key, iv, cipher_text, s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, plain);
  }
  EVP_CIPHER_free(cipher);
}

INSTANTIATE_TEST_SUITE_P(Sp800, Vectors, ::testing::Range<size_t>(0, 12));

// ---- contexts: copies, re-initialisation, parameters ------------------------

struct Pair {
  // Index 0 is the default provider and index 1 is ornith, in both arrays and in every loop over a
  // Pair.
  EVP_CIPHER *cipher[2];
  EVP_CIPHER_CTX *ctx[2];
  // The contexts start without a cipher or key, so the test must initialise both before calling
  // update. A failed fetch is not reported here; it leaves a null that the test has to look for.
  explicit Pair(const char *name) {
    cipher[0] = ptest::fetch(name, "default");
    cipher[1] = ptest::fetch(name, "ornith");
    ctx[0] = EVP_CIPHER_CTX_new();
    ctx[1] = EVP_CIPHER_CTX_new();
  }
  // Releasing here covers the early return of a failed ASSERT in a test. Whatever contexts stand
  // in ctx at that moment are the ones freed, which matters to the test that swaps them.
  ~Pair() {
    for (int i = 0; i < 2; ++i) {
      EVP_CIPHER_CTX_free(ctx[i]);
      EVP_CIPHER_free(cipher[i]);
    }
  }
  // update runs the same update on both; their outputs must agree.
  void update(const Bytes &in) {
    // The extra 16 bytes leave room for a block completed from bytes that an earlier ECB update
    // held back.
    Bytes out[2] = {Bytes(in.size() + 16), Bytes(in.size() + 16)};
    int outl[2] = {0, 0};
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(EVP_CipherUpdate(ctx[i], out[i].data(), &outl[i], in.data(), static_cast<int>(in.size())))
          << ptest::errors();
    // A failed ASSERT leaves only this helper, not the test that called it. Lengths are compared
    // before contents, because ECB may return fewer or more bytes than it was given.
    ASSERT_EQ(outl[0], outl[1]);
    out[0].resize(outl[0]);
    out[1].resize(outl[1]);
    EXPECT_EQ(out[0], out[1]);
  }
  void same_params() {
    // For CTR, num is the position inside the current keystream block: after 21 bytes it is 5. A
    // difference here shows up before it can spoil a later update.
    EXPECT_EQ(EVP_CIPHER_CTX_get_num(ctx[0]), EVP_CIPHER_CTX_get_num(ctx[1]));
    EXPECT_EQ(EVP_CIPHER_CTX_get_key_length(ctx[0]), EVP_CIPHER_CTX_get_key_length(ctx[1]));
    EXPECT_EQ(EVP_CIPHER_CTX_get_iv_length(ctx[0]), EVP_CIPHER_CTX_get_iv_length(ctx[1]));
    EXPECT_EQ(EVP_CIPHER_CTX_get_block_size(ctx[0]), EVP_CIPHER_CTX_get_block_size(ctx[1]));
    // Zeroed so that, where a call writes nothing, both sides still compare as equal bytes;
    // whether the calls succeeded is compared separately through their return values.
    unsigned char a[16] = {}, b[16] = {};
    EXPECT_EQ(EVP_CIPHER_CTX_get_updated_iv(ctx[0], a, 16), EVP_CIPHER_CTX_get_updated_iv(ctx[1], b, 16));
    EXPECT_EQ(Bytes(a, a + 16), Bytes(b, b + 16)) << "updated-iv";
    // Cleared again so that the second comparison sees only what the second pair of calls wrote,
    // not the updated IV left from the first.
    std::memset(a, 0, 16);
    std::memset(b, 0, 16);
    EXPECT_EQ(EVP_CIPHER_CTX_get_original_iv(ctx[0], a, 16), EVP_CIPHER_CTX_get_original_iv(ctx[1], b, 16));
    EXPECT_EQ(Bytes(a, a + 16), Bytes(b, b + 16)) << "iv";
  }
};

// Device threshold low, so that the updates below take the device.
void low_threshold(EVP_CIPHER_CTX *ctx) {
  // With 64 bytes, the 21-byte update in the copy test stays on the CPU and the 1000-byte one
  // reaches the threshold, so a single stream crosses between the two paths. Call this for
  // ornith's context, after init has given it a cipher.
  size_t t = 64;
  OSSL_PARAM p[2] = {OSSL_PARAM_construct_size_t("gpu-threshold", &t), OSSL_PARAM_END};
  ASSERT_TRUE(EVP_CIPHER_CTX_set_params(ctx, p)) << ptest::errors();
}

class Contexts : public ::testing::TestWithParam<const char *> {};

// Walks one pair of contexts through a fixed sequence, comparing outputs and parameters after the
// steps. Each step starts from the state the previous one left, so moving or removing one changes
// what the later ones exercise.
TEST_P(Contexts, CopyMidStreamReinitAndParameters) {
  SCOPED_TRACE(ptest::seed_trace());
  const std::string name = GetParam();
  std::mt19937_64 rng(ptest::seed() + 7);
  const Bytes key = ptest::random_bytes(rng, key_bytes(name)), key2 = ptest::random_bytes(rng, key_bytes(name));
  const Bytes iv = ptest::random_bytes(rng, 16), iv2 = ptest::random_bytes(rng, 16);
  const unsigned char *ivp = is_ctr(name) ? iv.data() : nullptr;
  Pair pair(GetParam());
  ASSERT_NE(pair.cipher[1], nullptr);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(EVP_EncryptInit_ex2(pair.ctx[i], pair.cipher[i], key.data(), ivp, nullptr));
    if (i == 1) low_threshold(pair.ctx[i]);
  }
  // 21 bytes leave both modes inside a block: CTR has used 5 bytes of its second keystream block,
  // and ECB has returned 16 bytes and holds 5.
  pair.update(ptest::random_bytes(rng, 21));
  pair.same_params();
  // Starts from that odd position. CTR ends at byte 1021, 13 bytes into a block; ECB has 1005
  // bytes on hand, returns 992 and holds 13. The copy below is therefore taken in the middle of a
  // block.
  pair.update(ptest::random_bytes(rng, 1000));
  pair.same_params();
  // A copy continues where the original stands; so does the original.
  EVP_CIPHER_CTX *copies[2] = {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_new()};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(EVP_CIPHER_CTX_copy(copies[i], pair.ctx[i])) << ptest::errors();
  // The same bytes go first to the originals and then to the copies. If ornith's copy shared
  // position or held bytes with its original, it would start 777 bytes too far on and differ from
  // the default provider's copy.
  const Bytes more = ptest::random_bytes(rng, 777);
  pair.update(more);
  // Putting the copies into the pair lets update and same_params work on them unchanged.
  std::swap(copies[0], pair.ctx[0]);
  std::swap(copies[1], pair.ctx[1]);
  pair.update(more);
  pair.same_params();
  // Swapped back so that the originals carry on with the steps below and the copies are the
  // contexts freed here.
  std::swap(copies[0], pair.ctx[0]);
  std::swap(copies[1], pair.ctx[1]);
  for (EVP_CIPHER_CTX *c : copies) EVP_CIPHER_CTX_free(c);
  // Re-initialised with a key only, then with a new key and IV, then with
  // an IV only.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(EVP_EncryptInit_ex2(pair.ctx[i], nullptr, key2.data(), nullptr, nullptr));
  // Whether a new key alone resets the counter or a partly used block is settled by the default
  // provider's behaviour; the test only requires ornith to do the same.
  pair.update(ptest::random_bytes(rng, 300));
  pair.same_params();
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(EVP_EncryptInit_ex2(pair.ctx[i], nullptr, key.data(), is_ctr(name) ? iv2.data() : nullptr, nullptr));
  // 4099 is 256 blocks and 3 bytes, so the next re-initialisation also arrives in the middle of a
  // block.
  pair.update(ptest::random_bytes(rng, 4099));
  pair.same_params();
  if (is_ctr(name)) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(EVP_EncryptInit_ex2(pair.ctx[i], nullptr, nullptr, iv.data(), nullptr));
    pair.update(ptest::random_bytes(rng, 70));
    pair.same_params();
    // Setting num: the same answer as the default provider's (OpenSSL 3.0's
    // refuses it for CTR), and the stream goes on alike.
    unsigned int num = 3;
    OSSL_PARAM p[2] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_NUM, &num), OSSL_PARAM_END};
    // The two answers are compared with each other, not with success, because accepting or
    // refusing depends on the libcrypto in use.
    EXPECT_EQ(EVP_CIPHER_CTX_set_params(pair.ctx[0], p), EVP_CIPHER_CTX_set_params(pair.ctx[1], p));
    // A refusal leaves entries in the error queue; draining them keeps them out of a later step's
    // message.
    ptest::errors();
    pair.update(ptest::random_bytes(rng, 200));
    pair.same_params();
  }
  // Decryption after encryption with the same context.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(EVP_DecryptInit_ex2(pair.ctx[i], nullptr, key.data(), ivp, nullptr));
    // With padding on, ECB decryption would keep its last block back. Turning it off also sets the
    // value that is read back at the end of the test.
    ASSERT_TRUE(EVP_CIPHER_CTX_set_padding(pair.ctx[i], 0));
  }
  pair.update(ptest::random_bytes(rng, 512));
  pair.same_params();
  // Starts at 7, neither of the two settings, so that reading 0 proves the getter wrote it.
  unsigned int padding = 7;
  OSSL_PARAM p[2] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &padding), OSSL_PARAM_END};
  ASSERT_TRUE(EVP_CIPHER_CTX_get_params(pair.ctx[1], p));
  EXPECT_EQ(padding, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, Contexts, ::testing::ValuesIn(kNames),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           std::string n = i.param;
                           for (char &c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// Compares what a caller sees on the fetched cipher before any context exists. The expected values
// come from the default provider of the libcrypto in use, not from constants written here.
TEST(Cipher, AlgorithmParametersEqualTheDefaults) {
  for (const char *name : kNames) {
    SCOPED_TRACE(name);
    EVP_CIPHER *a = ptest::fetch(name, "default"), *b = ptest::fetch(name, "ornith");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(EVP_CIPHER_get_key_length(a), EVP_CIPHER_get_key_length(b));
    EXPECT_EQ(EVP_CIPHER_get_iv_length(a), EVP_CIPHER_get_iv_length(b));
    EXPECT_EQ(EVP_CIPHER_get_block_size(a), EVP_CIPHER_get_block_size(b));
    EXPECT_EQ(EVP_CIPHER_get_mode(a), EVP_CIPHER_get_mode(b));
    EXPECT_EQ(EVP_CIPHER_get_flags(a), EVP_CIPHER_get_flags(b));
    EXPECT_EQ(EVP_CIPHER_get_nid(a), EVP_CIPHER_get_nid(b));
    EVP_CIPHER_free(a);
    EVP_CIPHER_free(b);
  }
}

// EVP_Cipher, the one-call form, as the default provider does it.
TEST(Cipher, OneCallFormEqualsTheDefault) {
  SCOPED_TRACE(ptest::seed_trace());
  std::mt19937_64 rng(ptest::seed() + 11);
  for (const char *name : kNames) {
    SCOPED_TRACE(name);
    const Bytes key = ptest::random_bytes(rng, key_bytes(name)), iv = ptest::random_bytes(rng, 16);
    // EVP_Cipher neither buffers nor has a final step, so the input must be whole blocks for ECB.
    // 8192 bytes are 512 blocks, and the output buffers need no spare room.
    const Bytes in = ptest::random_bytes(rng, 8192);
    Pair pair(name);
    Bytes out[2] = {Bytes(in.size()), Bytes(in.size())};
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(EVP_EncryptInit_ex2(pair.ctx[i], pair.cipher[i], key.data(), iv.data(), nullptr));
      if (i == 1) low_threshold(pair.ctx[i]);
      // Only a positive result is asked for, since a successful call may report either 1 or a byte
      // count; the comparison of the outputs below does the real checking.
      ASSERT_GT(EVP_Cipher(pair.ctx[i], out[i].data(), in.data(), static_cast<unsigned>(in.size())), 0)
          << ptest::errors();
    }
    EXPECT_EQ(out[0], out[1]);
  }
}

// ---- errors --------------------------------------------------------------------

TEST(Errors, WrongKeyLength) {
  // Tries both ways of asking for another key length: the setter on a live context, and a
  // parameter handed to init.
  EVP_CIPHER *c = ptest::fetch("AES-128-CTR", "ornith");
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // 32 bytes although AES-128 uses 16, so that the init asking for 32 has that many to read.
  const unsigned char key[32] = {1}, iv[16] = {2};
  ASSERT_TRUE(EVP_EncryptInit_ex2(ctx, c, key, iv, nullptr));
  // Emptied first, so that the text searched next comes from the refused call alone.
  ptest::errors();
  // 24 is a valid AES key length, but not for this cipher, whose key length is fixed by its name.
  EXPECT_FALSE(EVP_CIPHER_CTX_set_key_length(ctx, 24));
  EXPECT_NE(ptest::errors().find("invalid key length"), std::string::npos);
  size_t keylen = 32;
  OSSL_PARAM p[2] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keylen), OSSL_PARAM_END};
  EXPECT_FALSE(EVP_EncryptInit_ex2(ctx, c, key, iv, p));
  EXPECT_NE(ptest::errors().find("ornith"), std::string::npos);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
}

TEST(Errors, MissingKey) {
  for (const char *name : kNames) {
    SCOPED_TRACE(name);
    EVP_CIPHER *c = ptest::fetch(name, "ornith");
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[16] = {2}, in[64] = {3};
    unsigned char out[80];
    int outl = 0;
    // Init without a key has to succeed, since EVP lets a caller give the key in a later init; the
    // refusal belongs to the first update.
    ASSERT_TRUE(EVP_EncryptInit_ex2(ctx, c, nullptr, is_ctr(name) ? iv : nullptr, nullptr));
    ptest::errors();
    EXPECT_FALSE(EVP_EncryptUpdate(ctx, out, &outl, in, sizeof in));
    EXPECT_EQ(outl, 0);
    // errors() empties the queue as it reads, so the text is kept for both the search and the
    // failure message.
    const std::string e = ptest::errors();
    EXPECT_NE(e.find("no key set"), std::string::npos) << e;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
  }
}

// Runs each failure on both providers, which ties ornith's reason strings to the ones the default
// provider gives.
TEST(Errors, EcbFinalBlockAndPadding) {
  Pair pair("AES-256-ECB");
  const unsigned char key[32] = {9};
  unsigned char out[64];
  int outl = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(EVP_EncryptInit_ex2(pair.ctx[i], pair.cipher[i], key, nullptr, nullptr));
    ASSERT_TRUE(EVP_CIPHER_CTX_set_padding(pair.ctx[i], 0));
    // Five bytes make no whole block, so update succeeds and holds them. With padding off, final
    // cannot complete the block and must fail.
    ASSERT_TRUE(EVP_EncryptUpdate(pair.ctx[i], out, &outl, key, 5));
    EXPECT_FALSE(EVP_EncryptFinal_ex(pair.ctx[i], out, &outl)) << i;
    EXPECT_NE(ptest::errors().find("wrong final block length"), std::string::npos) << i;
  }
  // A last block whose padding is not valid.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(EVP_EncryptInit_ex2(pair.ctx[i], pair.cipher[i], key, nullptr, nullptr));
    ASSERT_TRUE(EVP_CIPHER_CTX_set_padding(pair.ctx[i], 0));
    // An all-zero block is encrypted without padding and then decrypted with padding on. Its last
    // plaintext byte is 0, while a valid padding length is 1 to 16, so final must refuse it.
    unsigned char block[16] = {0};
    ASSERT_TRUE(EVP_EncryptUpdate(pair.ctx[i], out, &outl, block, 16));
    ASSERT_TRUE(EVP_DecryptInit_ex2(pair.ctx[i], nullptr, key, nullptr, nullptr));
    ASSERT_TRUE(EVP_CIPHER_CTX_set_padding(pair.ctx[i], 1));
    // Copied out of the way because out receives the next call's output.
    std::memcpy(block, out, 16);
    ASSERT_TRUE(EVP_DecryptUpdate(pair.ctx[i], out, &outl, block, 16));
    // The only block is held until final, as it may contain the padding; the bad padding can
    // therefore not be noticed by update.
    EXPECT_EQ(outl, 0);
    EXPECT_FALSE(EVP_DecryptFinal_ex(pair.ctx[i], out, &outl)) << i;
    EXPECT_NE(ptest::errors().find("bad decrypt"), std::string::npos) << i;
  }
}

TEST(Provider, ParametersAndNames) {
  OSSL_PROVIDER *p = ptest::providers().ornith;
  ASSERT_NE(p, nullptr) << ptest::errors();
  size_t threshold = 0;
  const char *name = nullptr;
  OSSL_PARAM q[3] = {OSSL_PARAM_construct_size_t("gpu-threshold", &threshold),
                     OSSL_PARAM_construct_utf8_ptr(OSSL_PROV_PARAM_NAME, const_cast<char **>(&name), 0),
                     OSSL_PARAM_END};
  ASSERT_TRUE(OSSL_PROVIDER_get_params(p, q));
  // Reads the provider's own setting, which the thresholds set on single contexts in the other
  // tests must leave alone.
  EXPECT_EQ(threshold, ornith_provider::kDefaultGpuThreshold);
  ASSERT_NE(name, nullptr);
  EXPECT_NE(std::string(name).find("ornith"), std::string::npos);
  for (const char *n : kNames) {
    EVP_CIPHER *c = ptest::fetch(n, "ornith");
    EXPECT_NE(c, nullptr) << n;
    EVP_CIPHER_free(c);
  }
  // Nothing but the six.
  EVP_CIPHER *cbc = ptest::fetch("AES-128-CBC", "ornith");
  // The query provider=ornith rules out a fallback to the default provider, so null means that
  // ornith does not offer the cipher. The failed fetch leaves errors, which are drained next.
  EXPECT_EQ(cbc, nullptr);
  ptest::errors();
}

}  // namespace

namespace {

// Contexts on several threads at once, each through the device, each equal
// to the default provider.
TEST(Threads, ContextsRunAtOnce) {
  if (!ptest::device()) GTEST_SKIP() << ptest::kNoDevice;
  SCOPED_TRACE(ptest::seed_trace());
  // Four threads over three key sizes, so threads 0 and 3 both run AES-128-CTR at once with
  // different keys.
  constexpr int kThreads = 4;
  std::vector<Bytes> keys, ivs, data, want(kThreads), got(kThreads);
  std::mt19937_64 rng(ptest::seed() + 99);
  for (int t = 0; t < kThreads; ++t) {
    // The lengths 16, 24, 32, 16 must follow the same t % 3 rule as name below, because run passes
    // no key length to check against.
    keys.push_back(ptest::random_bytes(rng, 16 + 8 * (t % 3)));
    ivs.push_back(ptest::random_bytes(rng, 16));
    data.push_back(ptest::random_bytes(rng, kPiece + 4096 * t + 3));
  }
  auto name = [](int t) { return t % 3 == 0 ? "AES-128-CTR" : t % 3 == 1 ? "AES-192-CTR" : "AES-256-CTR"; };
  Stream s;
  s.threshold = 4096;
  // The last update takes the remainder, kPiece / 2 + 4096 * t - 97 bytes, so the threads have
  // different lengths and the first 100 bytes leave each stream inside a block.
  s.updates = {100, kPiece / 2, kPiece};
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // No lock is needed: the inputs and s are only read while the threads run, and each thread
      // writes its own element of vectors sized beforehand. t is captured by value because the
      // loop goes on changing it.
      EVP_CIPHER *mine = ptest::fetch(name(t), "ornith");
      const ptest::Result r = ptest::run(mine, keys[t], ivs[t], data[t], s);
      errors[t] = r.error;
      got[t] = r.out;
      EVP_CIPHER_free(mine);
    });
  // All threads must have finished before their results are read; the checks and the default
  // provider's runs then happen on this thread.
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(errors[t], "");
    EVP_CIPHER *theirs = ptest::fetch(name(t), "default");
    EXPECT_EQ(got[t], ptest::run(theirs, keys[t], ivs[t], data[t], s).out);
    EVP_CIPHER_free(theirs);
  }
}

}  // namespace

namespace {

// The counter block carried across 32 bits and wrapped past 2^128 inside a
// piece and between pieces, through the device.
TEST(Counter, CarriesAndWrapsThroughTheDevice) {
  if (!ptest::device()) GTEST_SKIP() << ptest::kNoDevice;
  SCOPED_TRACE(ptest::seed_trace());
  std::mt19937_64 rng(ptest::seed() + 5);
  const Bytes data = ptest::random_bytes(rng, 2 * kPiece + 33);
  // The first counter wraps to zero after 16 blocks, at byte 256. The second carries out of its
  // low 32 bits after 256 blocks, at byte 4096, turning 01234567 into 01234568. The third wraps
  // after its first block.
  const Bytes tops[] = {ptest::hex("fffffffffffffffffffffffffffffff0"),
                        ptest::hex("0123456789abcdef01234567ffffff00"),
                        ptest::hex("ffffffffffffffffffffffffffffffff")};
  for (const char *name : {"AES-128-CTR", "AES-256-CTR"})
    for (const Bytes &iv : tops) {
      SCOPED_TRACE(name);
      const Bytes key = ptest::random_bytes(rng, key_bytes(name));
      Stream s;
      s.threshold = 4096;
      // The first 5 bytes and the next update's extra 11 complete one block, leaving exactly
      // kPiece bytes of that update starting on a block boundary. The last update takes what is
      // left, kPiece - 4079 bytes.
      s.updates = {5, kPiece + 11, 4096, kPiece};
      EVP_CIPHER *mine = ptest::fetch(name, "ornith"), *theirs = ptest::fetch(name, "default");
      const ptest::Result got = ptest::run(mine, key, iv, data, s);
      ASSERT_TRUE(got.ok) << got.error;
      EXPECT_EQ(got.out, ptest::run(theirs, key, iv, data, s).out);
      EVP_CIPHER_free(mine);
      EVP_CIPHER_free(theirs);
    }
}

}  // namespace

namespace {

// Reads one of the provider's counters. They belong to the whole provider and other tests move
// them too, so callers compare differences and not absolute values.
uint64_t counter(const char *name) {
  uint64_t v = 0;
  OSSL_PARAM q[2] = {OSSL_PARAM_construct_uint64(name, &v), OSSL_PARAM_END};
  EXPECT_TRUE(OSSL_PROVIDER_get_params(ptest::providers().ornith, q)) << name;
  return v;
}

// The counters move by what each call did: a row per call, the counters it
// must add to.
TEST(Counters, EachCallCountedWhereItRan) {
  struct Row {
    const char *cipher;
    bool encrypt;
    size_t bytes;
    // Counter names with the amount each must grow by; counters not listed for a row are not
    // checked.
    std::vector<std::pair<const char *, uint64_t>> adds;
  };
  const bool dev = ptest::device();
  // Without a device the same 4096-byte calls still run, but must be counted under the reason for
  // using the CPU, so these rows need no skip.
  const char *device_or_none = dev ? "device-calls" : "cpu-no-device";
  const std::vector<Row> rows = {
      {"AES-128-CTR", true, 16, {{"cpu-calls", 1}, {"cpu-below-threshold", 1}, {"cpu-bytes", 16}}},
      {"AES-128-CTR", true, 4096, {{device_or_none, 1}, {dev ? "device-bytes" : "cpu-bytes", 4096}}},
      {"AES-256-ECB", true, 4096, {{device_or_none, 1}, {dev ? "device-bytes" : "cpu-bytes", 4096}}},
      {"AES-256-ECB", false, 4096, {{"cpu-calls", 1}, {"cpu-ecb-decrypt", 1}, {"cpu-bytes", 4096}}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.cipher) + (r.encrypt ? " encrypt " : " decrypt ") + std::to_string(r.bytes));
    std::vector<uint64_t> before;
    // Taken before the context exists, so that anything counted by the fetch or init would show in
    // the difference as well.
    for (const auto &a : r.adds) before.push_back(counter(a.first));
    EVP_CIPHER *c = ptest::fetch(r.cipher, "ornith");
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const unsigned char key[32] = {1}, iv[16] = {2};
    // Splits the rows: 16 bytes fall below it and 4096 reach it.
    size_t threshold = 64;
    OSSL_PARAM p[2] = {OSSL_PARAM_construct_size_t("gpu-threshold", &threshold), OSSL_PARAM_END};
    ASSERT_TRUE(EVP_CipherInit_ex2(ctx, c, key, is_ctr(r.cipher) ? iv : nullptr, r.encrypt, p));
    // With padding on, ECB decryption would hold back its last block, and this single update would
    // not process all 4096 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes in(r.bytes, 7), out(r.bytes + 16);
    int outl = 0;
    ASSERT_TRUE(EVP_CipherUpdate(ctx, out.data(), &outl, in.data(), static_cast<int>(in.size()))) << ptest::errors();
    // Counted while the context lives, and after it is freed.
    for (size_t i = 0; i < r.adds.size(); ++i) EXPECT_EQ(counter(r.adds[i].first) - before[i], r.adds[i].second) << r.adds[i].first;
    // The differences must be the same after the free: a count dropped with its context, or added
    // a second time on release, would show here.
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    for (size_t i = 0; i < r.adds.size(); ++i) EXPECT_EQ(counter(r.adds[i].first) - before[i], r.adds[i].second) << r.adds[i].first;
  }
}

// The known-answer tests pass again on request, and the provider serves.
TEST(Provider, SelfTestAndStatus) {
  OSSL_PROVIDER *p = ptest::providers().ornith;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(OSSL_PROVIDER_self_test(p), 1) << ptest::errors();
  // Both start at 0, so a status of 1 can only have been written by the provider.
  int status = 0, usable = 0;
  OSSL_PARAM q[3] = {OSSL_PARAM_construct_int(OSSL_PROV_PARAM_STATUS, &status),
                     OSSL_PARAM_construct_int("gpu-device-usable", &usable), OSSL_PARAM_END};
  ASSERT_TRUE(OSSL_PROVIDER_get_params(p, q));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(usable, ptest::device() ? 1 : 0);
}

// The gpu-kernel parameter: each kernel through the device equal to the
// default provider; a kernel this build lacks is said so (and the case
// skipped with that reason); another name is refused.
TEST(Kernel, EachKernelEqualsTheDefault) {
  if (!ptest::device()) GTEST_SKIP() << ptest::kNoDevice;
  SCOPED_TRACE(ptest::seed_trace());
  std::mt19937_64 rng(ptest::seed() + 39);
  // Remembers a missing kernel instead of skipping at once, so that the remaining kernels and the
  // refused name below are still tested.
  std::string skipped;
  for (ornith::Kernel k : {ornith::Kernel::kTables, ornith::Kernel::kBitsliced})
    for (const char *name : kNames) {
      SCOPED_TRACE(std::string(ornith::kernel_name(k)) + " " + name);
      const Bytes key = ptest::random_bytes(rng, key_bytes(name)), iv = ptest::random_bytes(rng, 16);
      // 12304 bytes are 769 whole blocks, so ECB returns everything from update and no final is
      // needed.
      const Bytes in = ptest::random_bytes(rng, 3 * 4096 + 16);
      Pair pair(name);
      // Threshold 0 together with fallback off forces the device: a kernel that cannot run must
      // give an error, where a fallback would produce correct output on the CPU and hide it.
      size_t threshold = 0;
      int fallback = 0;
      char kernel[16];
      std::strcpy(kernel, ornith::kernel_name(k));
      OSSL_PARAM p[4] = {OSSL_PARAM_construct_size_t("gpu-threshold", &threshold),
                         OSSL_PARAM_construct_int("gpu-fallback", &fallback),
                         OSSL_PARAM_construct_utf8_string("gpu-kernel", kernel, 0), OSSL_PARAM_END};
      ASSERT_TRUE(EVP_EncryptInit_ex2(pair.ctx[0], pair.cipher[0], key.data(), iv.data(), nullptr));
      ASSERT_TRUE(EVP_EncryptInit_ex2(pair.ctx[1], pair.cipher[1], key.data(), iv.data(), p)) << ptest::errors();
      // Read back from the context, to show that init took the chosen kernel and did not keep
      // another.
      const char *got = nullptr;
      OSSL_PARAM g[2] = {OSSL_PARAM_construct_utf8_ptr("gpu-kernel", const_cast<char **>(&got), 0), OSSL_PARAM_END};
      ASSERT_TRUE(EVP_CIPHER_CTX_get_params(pair.ctx[1], g));
      EXPECT_STREQ(got, ornith::kernel_name(k));
      Bytes out[2] = {Bytes(in.size()), Bytes(in.size())};
      int outl = 0;
      ASSERT_TRUE(EVP_EncryptUpdate(pair.ctx[0], out[0].data(), &outl, in.data(), static_cast<int>(in.size())));
      if (!EVP_EncryptUpdate(pair.ctx[1], out[1].data(), &outl, in.data(), static_cast<int>(in.size()))) {
        // This failure is accepted for one reason only; any other error text fails the test.
        const std::string e = ptest::errors();
        ASSERT_NE(e.find("kernel is not in this build"), std::string::npos) << e;
        skipped = std::string("the ") + ornith::kernel_name(k) + " kernel is not in this build";
        continue;
      }
      EXPECT_EQ(out[0], out[1]);
    }
  {
    Pair pair("AES-128-CTR");
    const unsigned char key[16] = {1}, iv[16] = {2};
    // A name that is not a kernel must be refused at init, before any data is processed, with a
    // message giving both the accepted names and the one received.
    char fast[] = "fast";
    OSSL_PARAM p[2] = {OSSL_PARAM_construct_utf8_string("gpu-kernel", fast, 0), OSSL_PARAM_END};
    EXPECT_FALSE(EVP_EncryptInit_ex2(pair.ctx[1], pair.cipher[1], key, iv, p));
    EXPECT_NE(ptest::errors().find("\"bitsliced\" or \"tables\", not \"fast\""), std::string::npos);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
