#!/usr/bin/env bash
# Where ornith.so is installed, and that it runs from there: beside the
# library for a --prefix install, in lib/<multiarch>/ossl-modules/ for a
# /usr install (staged with DESTDIR, built again with this build's
# settings), each found by `openssl -provider-path DIR -provider ornith`,
# equal to the default provider, with every search-path entry absolute or
# $ORIGIN.
#   install_test.sh <source dir> <build dir>
set -uo pipefail
src=$1 build=$2
. "${0%/*}/system_openssl.sh"
require_system_openssl "$build/ornith.so"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# works <module dir>: the six ciphers listed and one enc equal to the default.
works() {
  local n
  n=$(openssl list -cipher-algorithms -provider-path "$1" -provider ornith 2>&1 | grep -c "@ ornith")
  [ "$n" = 6 ] || { fail "ornith.so in $1: $n ciphers listed, not 6"; return; }
  head -c 100000 /dev/urandom >"$tmp/in"
  openssl enc -aes-256-ctr -K "$(printf '%064d' 7)" -iv "$(printf '%032d' 9)" -in "$tmp/in" -out "$tmp/a"
  openssl enc -provider-path "$1" -provider ornith -aes-256-ctr -K "$(printf '%064d' 7)" \
    -iv "$(printf '%032d' 9)" -in "$tmp/in" -out "$tmp/b" || fail "enc with ornith.so in $1"
  cmp -s "$tmp/a" "$tmp/b" || fail "enc with ornith.so in $1 differs from the default"
  echo "ok   ornith.so in $1"
}

echo "--- --prefix: beside the library"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null || fail "install --prefix"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ -f "$tmp/prefix/$libdir/ornith.so" ] || fail "no $libdir/ornith.so under the prefix"
works "$tmp/prefix/$libdir"
# The installed openssl.cnf text loads the module from there.
OPENSSL_CONF="$tmp/prefix/$libdir/ornith-openssl.cnf" openssl list -providers 2>&1 |
  grep -qx '  ornith' || fail "OPENSSL_CONF=$libdir/ornith-openssl.cnf: ornith not listed"
python3 "$src/tests/python/check_runpaths.py" "$tmp/prefix" || status=1

echo "--- /usr staged with DESTDIR: OpenSSL's module directory"
mapfile -t settings < <(sed -n -E 's/^((CMAKE_BUILD_TYPE|CMAKE_C_COMPILER|CMAKE_CXX_COMPILER|OPENSSL_ROOT_DIR|ORNITH_LIBCRYPTO|ORNITH_OPENSSL_INCLUDE_DIR|ORNITH_DEVICE|ORNITH_CUDA_TOOLKIT|ORNITH_CUDA_ARCHITECTURES):[A-Z]+=.*)$/-D\1/p' "$build/CMakeCache.txt")
cmake -S "$src" -B "$tmp/usr-build" "${settings[@]}" -DCMAKE_INSTALL_PREFIX=/usr \
      -DORNITH_BUILD_TESTS=OFF -DORNITH_BUILD_BENCHMARKS=OFF -DORNITH_BUILD_EXAMPLES=OFF \
      -DORNITH_BUILD_TOOLS=OFF >/dev/null &&
  cmake --build "$tmp/usr-build" --target ornith_provider -j 4 >/dev/null &&
  DESTDIR="$tmp/stage" cmake --install "$tmp/usr-build" >/dev/null || { fail "the /usr build"; exit 1; }
usrlib=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$tmp/usr-build/CMakeCache.txt")
# Debian's libcrypto looks for modules there.
modules=$(openssl version -m | sed -n 's/^MODULESDIR: "\(.*\)"$/\1/p')
[ "$modules" = "/usr/$usrlib/ossl-modules" ] ||
  echo "note: this openssl's MODULESDIR is $modules, not /usr/$usrlib/ossl-modules"
[ -f "$tmp/stage/usr/$usrlib/ossl-modules/ornith.so" ] ||
  fail "no $usrlib/ossl-modules/ornith.so in the /usr install"
[ ! -e "$tmp/stage/usr/$usrlib/ornith.so" ] || fail "ornith.so also beside the library in /usr"
works "$tmp/stage/usr/$usrlib/ossl-modules"
grep -qx "module = /usr/$usrlib/ossl-modules/ornith.so" \
  "$tmp/stage/usr/$usrlib/ossl-modules/ornith-openssl.cnf" ||
  fail "the /usr install's ornith-openssl.cnf does not name /usr/$usrlib/ossl-modules/ornith.so"
python3 "$src/tests/python/check_runpaths.py" "$tmp/stage" || status=1

[ $status = 0 ] && echo "1 passed, 0 failed: provider install"
exit $status
