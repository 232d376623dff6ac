#!/usr/bin/env bash
# Builds both presets and runs every test (and a short benchmark run), then
# the suite under the sanitizers and each fuzzer for a bounded time.
# Fails on any failure. Needs no GPU: on the cuda build, tests that need a
# device skip and say why; the host build runs them on the emulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
# clang and its runtimes for the fuzzers; LZ4 and ZSTD for the PTX harness.
scripts/install-deps.sh clang libclang-rt-14-dev liblz4-dev libzstd-dev
. scripts/nvcc.sh
jobs=$(nproc)

presets=(host)
if [ "$HAVE_NVCC" = 1 ]; then
  presets=(cuda host)
else
  echo "warning: no CUDA toolkit (nvcc): the cuda preset is not built" >&2
fi
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
  echo "=== $preset: benchmarks (smoke run)"
  for b in build/"$preset"/bench/*_bench; do
    "$b" --benchmark_min_time=0.001 --benchmark_filter='/(16|4096|65536)$' >/dev/null
    echo "$(basename "$b"): ran"
  done
done

# The whole suite again on the emulated device under the sanitizers; any
# report fails the run.
for preset in asan tsan; do
  echo "=== $preset: configure, build and test"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# Each fuzzer for ORNITH_FUZZ_SECONDS (60 by default), in parallel; the
# executions each reached are printed, the whole log on a failure.
fuzz_seconds=${ORNITH_FUZZ_SECONDS:-60}
echo "=== fuzz: libFuzzer, ${fuzz_seconds} s per fuzzer"
cmake --preset fuzz -DORNITH_FUZZ_SECONDS="$fuzz_seconds"
cmake --build --preset fuzz -j "$jobs"
log=build/fuzz/fuzz.log
if ctest --preset fuzz -j 3 >"$log" 2>&1; then
  grep -E "Test +#|stat::number_of_executed_units" "$log"
else
  tail -n 200 "$log"
  echo "fuzzing failed; the full log is $log" >&2
  exit 1
fi
