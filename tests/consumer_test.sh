#!/usr/bin/env bash
# Builds and runs the consumer project against the build tree and against a
# temporary install, through find_package and through pkg-config.
#   consumer_test.sh BUILD_DIR SOURCE_DIR CXX DEVICE
set -euo pipefail
build=$1 src=$2 cxx=$3 device=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
consumer=$src/tests/consumer

echo "--- find_package, build tree"
cmake -S "$consumer" -B "$tmp/tree" -Dornith_DIR="$build" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$tmp/tree" >/dev/null
"$tmp/tree/consumer"

echo "--- find_package, installed"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
cmake -S "$consumer" -B "$tmp/installed" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$tmp/installed" >/dev/null
"$tmp/installed/consumer"
test -L "$tmp/prefix/lib/libornith.so" && test -f "$tmp/prefix/lib/libornith.so.0.1"

echo "--- pkg-config, installed"
export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig"
packages=ornith
if [ "$device" = host ]; then packages="ornith ornith-emu"; fi  # which defines ORNITH_EMU_RUNTIME
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 "$consumer/main.cpp" "$consumer/gpu.cpp" -o "$tmp/pc_consumer" \
  $(pkg-config --cflags --libs $packages)
LD_LIBRARY_PATH="$tmp/prefix/lib" "$tmp/pc_consumer"
echo "1 passed, 0 failed: consumer"
