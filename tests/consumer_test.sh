#!/usr/bin/env bash
# Builds and runs the consumer project against the build tree, against a
# temporary install under another prefix than the configured one, and
# against a /usr install (multiarch library directory) staged with DESTDIR,
# through find_package and through pkg-config alone. Every program runs
# with an empty environment (no LD_LIBRARY_PATH): it finds the library
# through its own RUNPATH, and the library finds the emulated device beside
# itself. One program of each kind uses only the CPU helpers and links the
# library alone (with pkg-config, under --as-needed). The installed objects'
# library search paths are checked too (check_runpaths.py, which imports
# ornith_object from tools/: CTest sets PYTHONPATH), and that the installs
# hold the project's own files only.
#   consumer_test.sh BUILD_DIR SOURCE_DIR CXX DEVICE
set -euo pipefail
build=$1 src=$2 cxx=$3 device=$4
# shellcheck source=../ornith.env
. "$src/ornith.env"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
consumer=$src/tests/consumer

# find_package_consumer NAME CMAKE_ARGS...: configures, builds and runs the
# two programs.
find_package_consumer() {
  local dir=$tmp/$1
  shift
  cmake -S "$consumer" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" "$@" >/dev/null
  cmake --build "$dir" >/dev/null
  env -i "$dir/consumer"
  env -i "$dir/cpu_consumer"
}

# pkg_config_consumer LIBDIR: builds the two programs with `pkg-config
# --cflags --libs ornith` from LIBDIR/pkgconfig and an rpath to LIBDIR, the
# CPU-only one as C++11 and with --as-needed, and runs them. On the emulated
# device --as-needed drops the -lornith_emu that pkg-config names, so that
# program starts only if the library finds the device itself.
pkg_config_consumer() {
  local libdir=$1 flags
  flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs ornith)
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 "$consumer/main.cpp" "$consumer/gpu.cpp" -o "$tmp/pc_consumer" \
    $flags -Wl,-rpath,"$libdir"
  env -i "$tmp/pc_consumer"
  # shellcheck disable=SC2086
  "$cxx" -std=c++11 -DCONSUMER_CPU_ONLY "$consumer/main.cpp" -o "$tmp/pc_cpu_consumer" \
    -Wl,--as-needed $flags -Wl,-rpath,"$libdir"
  if grep -q 'NEEDED.*libornith_emu' <<<"$(readelf -d "$tmp/pc_cpu_consumer")"; then
    echo "the CPU-only program links the emulated device itself: --as-needed not in effect"
    exit 1
  fi
  env -i "$tmp/pc_cpu_consumer"
}

# own_files_only ROOT [STAGE]: every file and link of the install in ROOT is
# the project's own: none resolves to a file that a Debian package installed
# (dpkg -S, on the resolved path, and on the path with STAGE, a DESTDIR,
# taken off), and no link leads out of ROOT.
own_files_only() {
  local root=$1 stage=${2:-} f target bad=0
  command -v dpkg >/dev/null || { echo "(no dpkg: the installed files' owners are not checked)"; return 0; }
  while IFS= read -r f; do
    target=$(readlink -f "$f")
    case $target in
      "$root"/*) ;;
      *) echo "installed link $f leads out of the install, to $target"; bad=1; continue ;;
    esac
    for p in "$target" ${stage:+"${f#"$stage"}"}; do
      if dpkg -S "$p" >/dev/null 2>&1; then
        echo "installed file $f is $(dpkg -S "$p" 2>/dev/null | head -n 1)"
        bad=1
      fi
    done
  done < <(find "$root" -type f -o -type l)
  # Every installed header is one of the project's, as it is in the source.
  while IFS= read -r f; do
    local rel=${f#*/include/}
    cmp -s "$f" "$src/include/$rel" || cmp -s "$f" "$src/emu/include/${rel#ornith/emu/}" ||
      { echo "installed header $f is not the project's include/$rel"; bad=1; }
  done < <(find "$root" -path '*/include/*' \( -type f -o -type l \))
  return $bad
}

echo "--- find_package, build tree"
find_package_consumer tree -Dornith_DIR="$build"

echo "--- find_package, installed with --prefix"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
find_package_consumer installed -DCMAKE_PREFIX_PATH="$tmp/prefix"
test -L "$tmp/prefix/lib/lib$ORNITH_NAME.so" && test -f "$tmp/prefix/lib/$ORNITH_SONAME"
python3 "$src/tests/python/check_runpaths.py" "$tmp/prefix"
own_files_only "$tmp/prefix"

echo "--- pkg-config, installed with --prefix"
pkg_config_consumer "$tmp/prefix/lib"

echo "--- /usr install staged with DESTDIR: the library alone, built with this build's settings"
mapfile -t settings < <(sed -n -E 's/^((CMAKE_BUILD_TYPE|CMAKE_C_COMPILER|CMAKE_CXX_COMPILER|OPENSSL_ROOT_DIR|ORNITH_LIBCRYPTO|ORNITH_OPENSSL_INCLUDE_DIR|ORNITH_DEVICE|ORNITH_CUDA_TOOLKIT|ORNITH_CUDA_ARCHITECTURES):[A-Z]+=.*)$/-D\1/p' "$build/CMakeCache.txt")
cmake -S "$src" -B "$tmp/usr-build" "${settings[@]}" -DCMAKE_INSTALL_PREFIX=/usr \
      -DORNITH_BUILD_TESTS=OFF -DORNITH_BUILD_BENCHMARKS=OFF -DORNITH_BUILD_EXAMPLES=OFF \
      -DORNITH_BUILD_PROVIDER=OFF -DORNITH_BUILD_TOOLS=OFF >/dev/null
cmake --build "$tmp/usr-build" --target ornith -j 4 >/dev/null
DESTDIR="$tmp/stage" cmake --install "$tmp/usr-build" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$tmp/usr-build/CMakeCache.txt")
case $libdir in
  lib/*-linux-gnu) ;;
  *) echo "expected a multiarch library directory for /usr, got '$libdir'"; exit 1 ;;
esac
test -f "$tmp/stage/usr/$libdir/$ORNITH_SONAME"
python3 "$src/tests/python/check_runpaths.py" "$tmp/stage"
own_files_only "$tmp/stage" "$tmp/stage"

echo "--- find_package, /usr/$libdir"
find_package_consumer usr -DCMAKE_PREFIX_PATH="$tmp/stage/usr"

echo "--- pkg-config, /usr/$libdir"
PKG_CONFIG_PATH="$tmp/stage/usr/$libdir/pkgconfig" pkg-config --cflags --libs ornith
pkg_config_consumer "$tmp/stage/usr/$libdir"
echo "1 passed, 0 failed: consumer"
