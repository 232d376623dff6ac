// Loading, unloading and loading the library again at run time. The object
// defines a unique symbol and OpenSSL pins it once initialised, so dlclose
// leaves it loaded; its functions keep working either way.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#ifndef ORNITH_LIBRARY_PATH
#error "ORNITH_LIBRARY_PATH names the library under test"
#endif

namespace {

using IncBy = void (*)(unsigned char *, unsigned long, unsigned long);

void use(void *handle) {
  auto inc = reinterpret_cast<IncBy>(dlsym(handle, "_Z13ctr128_inc_byPhmm"));
  ASSERT_NE(inc, nullptr) << dlerror();
  unsigned char counter[16] = {};
  inc(counter, 16, 0x1ff);
  EXPECT_EQ(counter[14], 1);
  EXPECT_EQ(counter[15], 0xff);
  ASSERT_NE(dlsym(handle, "EVP_CIPHER_fetch"), nullptr) << "OpenSSL's API";
  // The library exports no CUDA runtime symbol; on the emulated device the
  // runtime is a library of its own, which the handle also reaches.
  if (void *malloc_entry = dlsym(handle, "cudaMalloc")) {
    Dl_info in_library{}, found{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(inc), &in_library), 0);
    ASSERT_NE(dladdr(malloc_entry, &found), 0);
    EXPECT_NE(found.dli_fbase, in_library.dli_fbase)
        << "the library exports cudaMalloc";
  }
}

TEST(Dlopen, OpenCloseOpenAgain) {
  void *first = dlopen(ORNITH_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(first, nullptr) << dlerror();
  use(first);
  EXPECT_EQ(dlclose(first), 0);
  void *second = dlopen(ORNITH_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(second, nullptr) << dlerror();
  use(second);
  EXPECT_EQ(dlclose(second), 0);
  // Still mapped: the object is not deletable.
  void *still = dlopen(ORNITH_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still) dlclose(still);
}

}  // namespace
