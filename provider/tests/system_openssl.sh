# system_openssl.sh: sourced by the tests that load ornith.so into the
# system's `openssl`. require_system_openssl MODULE exits with 77 (skipped,
# saying why) where that cannot work: no openssl command, or MODULE built
# with a sanitizer, whose runtime must be loaded before anything else, so
# the system's openssl, not built with it, cannot load the module (the
# provider's own test programs cover such builds).
require_system_openssl() {
  command -v openssl >/dev/null || { echo "SKIPPED: no openssl command"; exit 77; }
  # ldd's whole output first: with pipefail, `ldd | grep -q` fails when grep
  # exits at its match while ldd still writes (SIGPIPE), and the module
  # would then be loaded into openssl after all.
  # (POSIX sh: openssl_test.sh runs under sh.)
  local needed
  needed=$(ldd "$1" 2>/dev/null)
  case $needed in
    *libasan.* | *libtsan.* | *libubsan.*)
      echo "SKIPPED: the system's openssl cannot load a module built with a sanitizer"
      exit 77 ;;
  esac
}
