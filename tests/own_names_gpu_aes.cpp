// The library's GPU key object in the program of own_names_test.cpp, whose
// own AES::AES and AES::~AES carry the same names: the program cannot name
// the library's constructor and destructor, so it takes those two from the
// library's handle (as a plugin host would) and calls every other member by
// name. Key schedule against FIPS-197 A.1 to A.3, ECB against appendix C.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

#include "ornith/gpu/aes.h"
#include "support.h"
#include "vectors.h"

namespace {

using test::Bytes;
using test::hex;

void *library_symbol(const char *name) {
  static void *const library = dlopen("libornith.so.0.1", RTLD_NOW | RTLD_NOLOAD);
  void *symbol = library ? dlsym(library, name) : nullptr;
  if (!symbol) throw std::runtime_error(std::string("libornith.so.0.1 has no ") + name);
  return symbol;
}

// LibraryKey holds a GPU key object built by the library's own constructor.
class LibraryKey {
 public:
  explicit LibraryKey(const Bytes &key) {
    using Constructor = void (*)(AES *, const void *, unsigned int);
    reinterpret_cast<Constructor>(library_symbol("_ZN3AESC1EPKvj"))(
        get(), key.data(), static_cast<unsigned int>(key.size()));
  }
  ~LibraryKey() {
    using Destructor = void (*)(AES *);
    reinterpret_cast<Destructor>(library_symbol("_ZN3AESD1Ev"))(get());
  }
  LibraryKey(const LibraryKey &) = delete;
  LibraryKey &operator=(const LibraryKey &) = delete;
  AES *get() { return reinterpret_cast<AES *>(storage_); }

 private:
  alignas(AES) unsigned char storage_[sizeof(AES)];
};

// FIPS-197 A.1 (all 44 words), A.2 and A.3 (their last word).
TEST(OwnNamesGpuKey, ScheduleMatchesFips197) {
  const struct {
    const char *key;
    unsigned bits, rounds, last_word;
  } cases[] = {{vectors::kKey128, 128, 10, 0xb6630ca6},
               {vectors::kKey192, 192, 12, 0x01002202},
               {vectors::kKey256, 256, 14, 0x706c631e}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bits);
    const Bytes key = hex(c.key);
    LibraryKey aes(key);
    aes.get()->ExpandKeyBigEndian(key.data(), c.bits);
    ASSERT_EQ(aes.get()->rounds, c.rounds);
    EXPECT_EQ(aes.get()->roundKeys[4 * c.rounds + 3], c.last_word);
    if (c.bits == 128) {
      EXPECT_TRUE(std::equal(std::begin(vectors::kFips197A1), std::end(vectors::kFips197A1), aes.get()->roundKeys));
    }
  }
}

TEST(OwnNamesGpuKey, EcbMatchesFips197AppendixC) {
  REQUIRE_DEVICE();
  for (int i = 1; i <= 3; ++i) {
    const auto &v = vectors::kFips197[i];
    SCOPED_TRACE(v.name);
    LibraryKey aes(hex(v.key));
    test::DeviceBuffer in(hex(v.plaintext)), out(16);
    aes.get()->encrypt_ecb(in.get(), out.get(), 1, nullptr);
    EXPECT_EQ(out.download(), hex(v.ciphertext));
  }
}

}  // namespace
