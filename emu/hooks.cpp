// The access hooks of device code built for the emulated device. The device
// sources are compiled with GCC's -fsanitize=kernel-address and
// --param asan-instrumentation-with-call-threshold=0, which put a call to
// one of these entry points before every load and store of the code whose
// target the compiler cannot prove to be one of the function's own locals;
// no sanitizer runtime is linked. This file's object joins the objects of
// each target with device code, its symbols hidden, so that the hooks are
// bound inside that target (a program's own AddressSanitizer, which defines
// the same names, does not replace them).
//
// The object's own image, its static data among it, is where device code's
// global variables (the AES tables) are on the emulated device: an aligned
// access there is always allowed and checked here, without a call; any
// other access goes to the emulated device's checks (internal.h).
#include "internal.h"

// The start and the end of the image of the object this file is linked
// into, defined by the linker.
extern "C" const char __ehdr_start[] __attribute__((visibility("hidden")));
extern "C" char _end[] __attribute__((visibility("hidden")));

namespace {

__attribute__((always_inline)) inline void check(uintptr_t address, size_t n,
                                                 bool sized) {
  const auto begin = reinterpret_cast<uintptr_t>(__ehdr_start);
  const auto end = reinterpret_cast<uintptr_t>(_end);
  const bool aligned = !sized || (address & (n - 1)) == 0;
  if (aligned && address >= begin && address <= end && n <= end - address)
    return;
  if (ornith_emu::detail::passes(ornith_emu::detail::tl_checks, address, n,
                                 sized))
    return;
  ornith_emu::detail::check_access(address, n, sized);
}

}  // namespace

#define ORNITH_HOOK(kind, n)                                              \
  extern "C" __attribute__((visibility("hidden"))) void                  \
      __asan_##kind##n##_noabort(uintptr_t address) {                     \
    check(address, n, true);                                              \
  }

ORNITH_HOOK(load, 1)
ORNITH_HOOK(load, 2)
ORNITH_HOOK(load, 4)
ORNITH_HOOK(load, 8)
ORNITH_HOOK(load, 16)
ORNITH_HOOK(store, 1)
ORNITH_HOOK(store, 2)
ORNITH_HOOK(store, 4)
ORNITH_HOOK(store, 8)
ORNITH_HOOK(store, 16)

extern "C" {

// Accesses of other widths (block copies): checked for their range only.
__attribute__((visibility("hidden"))) void __asan_loadN_noabort(
    uintptr_t address, size_t size) {
  check(address, size, false);
}
__attribute__((visibility("hidden"))) void __asan_storeN_noabort(
    uintptr_t address, size_t size) {
  check(address, size, false);
}

// Called before a function that does not return (a throw), and around the
// dynamic initialisation of a source's globals: nothing to do.
__attribute__((visibility("hidden"))) void __asan_handle_no_return() {}
__attribute__((visibility("hidden"))) void __asan_before_dynamic_init(
    const char *) {}
__attribute__((visibility("hidden"))) void __asan_after_dynamic_init() {}

}  // extern "C"
