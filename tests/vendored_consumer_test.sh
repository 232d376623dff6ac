#!/usr/bin/env bash
# Vendors the library into the project tests/vendored, by add_subdirectory
# and by FetchContent, with that project's find_package(OpenSSL) before and
# after it: each configures (the project checks its OpenSSL and what the
# library builds), says which device back end it builds and how to choose
# the other. With find_package(OpenSSL) first, each then builds and runs
# its programs with an empty environment.
#   vendored_consumer_test.sh SOURCE_DIR CC CXX
set -euo pipefail
src=$1 cc=$2 cxx=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
runs=0
for vendor in add_subdirectory FetchContent; do
  for first in ON OFF; do
    dir=$tmp/$vendor-$first
    echo "--- $vendor, find_package(OpenSSL) $([ $first = ON ] && echo before || echo after)"
    if ! cmake -S "$src/tests/vendored" -B "$dir" -DCMAKE_C_COMPILER="$cc" \
         -DCMAKE_CXX_COMPILER="$cxx" -DORNITH_SOURCE="$src" -DVENDOR=$vendor \
         -DOPENSSL_FIRST=$first >"$dir.log" 2>&1; then
      cat "$dir.log"
      exit 1
    fi
    grep "ornith: device back end" "$dir.log"
    grep -q "ornith: device back end host.*-DORNITH_DEVICE=cuda" "$dir.log" ||
      { echo "configure does not say which device back end it builds"; exit 1; }
    if [ $first = ON ]; then
      cmake --build "$dir" -j 2 --target app cpu_app >/dev/null
      env -i "$dir/app"
      env -i "$dir/cpu_app"
    fi
    runs=$((runs + 1))
  done
done
echo "$runs passed, 0 failed: vendored"
