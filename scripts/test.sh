#!/usr/bin/env bash
# Builds every preset and runs every test: the GPU builds with Debian's CUDA
# 11.8 (cuda, the reference image for sm_52) and with the toolkit in
# /usr/local/cuda (cuda-latest) where there is one, the emulated device
# (host), then the suite under the sanitizers and each fuzzer for a bounded
# time. Needs no GPU: on the GPU builds, tests that need a device are
# reported as skipped, with the reason; the host build runs them on the
# emulated device.
#
# Every stage runs even when an earlier one failed (except the stages of a
# preset whose build failed); a summary at the end lists each stage with its
# result and time, and the script exits non-zero if any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
results=()
failed=0

# stage NAME COMMAND...: runs one stage and records its result.
stage() {
  local name=$1 start=$SECONDS rc
  shift
  echo "=== $name"
  "$@"
  rc=$?
  local took=$((SECONDS - start))
  if ((rc == 0)); then
    results+=("$(printf '%-32s %-7s %5d s' "$name" ok "$took")")
  else
    results+=("$(printf '%-32s %-7s %5d s' "$name" FAILED "$took")")
    failed=1
  fi
  return $rc
}
skip_stage() {
  results+=("$(printf '%-32s %-7s %5s   (%s)' "$1" skipped - "$2")")
  echo "=== $1: skipped ($2)"
}

# ctest_preset PRESET: runs the preset's tests, then says how many were
# skipped and why (GoogleTest's skip messages in the test log).
# Adds the counts of a CTest run (its output in file $1) to the totals.
tests_passed=0 tests_failed=0 tests_skipped=0
count_tests() {
  local total failed skipped
  total=$(sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2/p' "$1" | tail -n 1)
  failed=$(sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/p' "$1" | tail -n 1)
  skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$1")
  [ -n "$total" ] || return 0
  tests_failed=$((tests_failed + failed))
  tests_skipped=$((tests_skipped + skipped))
  tests_passed=$((tests_passed + total - failed - skipped))
}

ctest_preset() {
  local rc out=build/$1/ctest.out
  ctest --preset "$1" -j "$jobs" | tee "$out"
  rc=${PIPESTATUS[0]}
  count_tests "$out"
  local log=build/$1/Testing/Temporary/LastTest.log
  if [ -f "$log" ]; then
    grep -A1 -E '^[^ ].*: Skipped$' "$log" | grep -vE ': Skipped$|^--$' | sort | uniq -c |
      sed 's/^ *\([0-9]*\) /skipped \1 test(s): /'
  fi
  return $rc
}

stage "install packages" scripts/install-deps.sh --cuda clang libclang-rt-14-dev liblz4-dev libzstd-dev

presets=(cuda)
if [ -x /usr/local/cuda/bin/nvcc ]; then
  presets+=(cuda-latest)
else
  skip_stage "cuda-latest" "no toolkit in /usr/local/cuda"
fi
presets+=(host)
for preset in "${presets[@]}"; do
  if ! stage "$preset: build" bash -c \
       "cmake --preset '$preset' && cmake --build --preset '$preset' -j '$jobs'"; then
    skip_stage "$preset: tests" "build failed"
    continue
  fi
  stage "$preset: tests" ctest_preset "$preset"
  stage "$preset: benchmark smoke" python3 scripts/bench-smoke.py build/"$preset"/bench/*_bench
  if [ -f bench/device_cost.py ] && [ "$preset" != host ]; then
    stage "$preset: device cost report" \
      cmake --build --preset "$preset" --target device_cost
  fi
done

# The whole suite again on the emulated device under the sanitizers; any
# report fails the stage.
for preset in asan tsan; do
  if stage "$preset: build" bash -c \
       "cmake --preset '$preset' && cmake --build --preset '$preset' -j '$jobs'"; then
    stage "$preset: tests" ctest_preset "$preset"
  else
    skip_stage "$preset: tests" "build failed"
  fi
done

# Each fuzzer for ORNITH_FUZZ_SECONDS (60 by default), in parallel; the
# executions each reached are printed, the whole log on a failure.
fuzz() {
  local log=build/fuzz/fuzz.log
  cmake --preset fuzz -DORNITH_FUZZ_SECONDS="${ORNITH_FUZZ_SECONDS:-60}" &&
    cmake --build --preset fuzz -j "$jobs" || return 1
  if ctest --preset fuzz -j 3 >"$log" 2>&1; then
    count_tests "$log"
    grep -E "Test +#|stat::number_of_executed_units|tests passed" "$log"
  else
    count_tests "$log"
    tail -n 200 "$log"
    echo "fuzzing failed; the full log is $log" >&2
    return 1
  fi
}
stage "fuzz (${ORNITH_FUZZ_SECONDS:-60} s per fuzzer)" fuzz

echo
echo "=== summary"
printf '%s\n' "${results[@]}"
if ((failed)); then
  echo "test.sh: some stages FAILED"
else
  echo "test.sh: every stage passed"
fi
# Every CTest run of the stages above, added up.
echo "tests: $tests_passed passed, $tests_failed failed, $tests_skipped skipped"
exit $failed
