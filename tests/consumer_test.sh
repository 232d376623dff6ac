#!/usr/bin/env bash
# Builds and runs the consumer project against the build tree, against a
# temporary install under another prefix than the configured one, and
# against a /usr install (multiarch library directory) staged with DESTDIR,
# through find_package and through pkg-config alone.
#   consumer_test.sh BUILD_DIR SOURCE_DIR CXX DEVICE
set -euo pipefail
build=$1 src=$2 cxx=$3 device=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
consumer=$src/tests/consumer

# find_package_consumer NAME CMAKE_ARGS...: configures, builds and runs it.
find_package_consumer() {
  local dir=$tmp/$1
  shift
  cmake -S "$consumer" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" "$@" >/dev/null
  cmake --build "$dir" >/dev/null
  "$dir/consumer"
}

# pkg_config_consumer LIBDIR: builds with `pkg-config --cflags --libs ornith`
# from LIBDIR/pkgconfig and runs the program against LIBDIR.
pkg_config_consumer() {
  local libdir=$1
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++17 "$consumer/main.cpp" "$consumer/gpu.cpp" -o "$tmp/pc_consumer" \
    $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs ornith)
  LD_LIBRARY_PATH="$libdir" "$tmp/pc_consumer"
}

echo "--- find_package, build tree"
find_package_consumer tree -Dornith_DIR="$build"

echo "--- find_package, installed with --prefix"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
find_package_consumer installed -DCMAKE_PREFIX_PATH="$tmp/prefix"
test -L "$tmp/prefix/lib/libornith.so" && test -f "$tmp/prefix/lib/libornith.so.0.1"

echo "--- pkg-config, installed with --prefix"
pkg_config_consumer "$tmp/prefix/lib"

echo "--- /usr install staged with DESTDIR: the library alone, built with this build's settings"
mapfile -t settings < <(sed -n -E 's/^((CMAKE_BUILD_TYPE|CMAKE_C_COMPILER|CMAKE_CXX_COMPILER|OPENSSL_ROOT_DIR|ORNITH_DEVICE|ORNITH_CUDA_TOOLKIT|ORNITH_CUDA_ARCHITECTURES):[A-Z]+=.*)$/-D\1/p' "$build/CMakeCache.txt")
cmake -S "$src" -B "$tmp/usr-build" "${settings[@]}" -DCMAKE_INSTALL_PREFIX=/usr \
      -DORNITH_BUILD_TESTS=OFF -DORNITH_BUILD_BENCHMARKS=OFF -DORNITH_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$tmp/usr-build" --target ornith -j 4 >/dev/null
DESTDIR="$tmp/stage" cmake --install "$tmp/usr-build" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$tmp/usr-build/CMakeCache.txt")
case $libdir in
  lib/*-linux-gnu) ;;
  *) echo "expected a multiarch library directory for /usr, got '$libdir'"; exit 1 ;;
esac
test -f "$tmp/stage/usr/$libdir/libornith.so.0.1"

echo "--- find_package, /usr/$libdir"
find_package_consumer usr -DCMAKE_PREFIX_PATH="$tmp/stage/usr"

echo "--- pkg-config, /usr/$libdir"
PKG_CONFIG_PATH="$tmp/stage/usr/$libdir/pkgconfig" pkg-config --cflags --libs ornith
pkg_config_consumer "$tmp/stage/usr/$libdir"
echo "1 passed, 0 failed: consumer"
