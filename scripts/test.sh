#!/usr/bin/env bash
# Builds every preset and runs every test: the GPU builds with Debian's CUDA
# 11.8 (cuda, the reference image for sm_52) and with the toolkit in
# /usr/local/cuda (cuda-latest) where there is one, the emulated device
# (host), then the suite under the sanitizers and each fuzzer for a bounded
# time. Needs no GPU: on the GPU builds, tests that need a device are
# reported as skipped, with the reason; the host build runs them on the
# emulated device, and the cuda build's device code also runs on the GPU
# model (GPGPU-Sim, label model), at most 3 simulations at once.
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

# ctest_run PRESET NAME [--output] [CTEST ARGS...]: runs the preset's tests
# (those CTEST ARGS select), with CTest's JUnit report in
# build/PRESET/NAME.junit.xml; says how many were skipped and why (with
# --output, first every test's output) and adds its counts to the totals.
tests_passed=0 tests_failed=0 tests_skipped=0
ctest_run() {
  local preset=$1 junit=$PWD/build/$1/$2.junit.xml keep=() show=() rc summary counts p f s
  shift 2
  if [ "${1:-}" = --output ]; then
    keep=(--test-output-size-passed 1000000)  # CTest keeps only 1 KiB otherwise
    show=(--output)
    shift
  fi
  rm -f "$junit"
  ctest --preset "$preset" -j "$jobs" --output-junit "$junit" "${keep[@]}" "$@"
  rc=$?
  [ -f "$junit" ] && summary=$(python3 scripts/junit-summary.py "${show[@]}" "$junit") || return 1
  counts=${summary##*$'\n'}
  [ "$counts" = "$summary" ] || printf '%s\n' "${summary%$'\n'*}"
  read -r p f s <<<"$counts"
  tests_passed=$((tests_passed + p)) tests_failed=$((tests_failed + f))
  tests_skipped=$((tests_skipped + s))
  return $rc
}

stage "install packages" scripts/install-deps.sh --cuda --model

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
  # The benchmark smoke run (label bench) and the device cost report (label
  # cost) are CTest tests of their own stages.
  stage "$preset: tests" ctest_run "$preset" tests -LE 'bench|cost|model'
  if [ "$preset" = cuda ]; then
    stage "cuda: GPU model (GPGPU-Sim)" ctest_run cuda model --output -L model -j 3
    # Each configuration's cases in the summary too.
    if by_config=$(python3 scripts/model-summary.py build/cuda/model.junit.xml); then
      results+=("$by_config")
    fi
  fi
  stage "$preset: benchmark smoke" ctest_run "$preset" bench --output -L bench
  if [ "$preset" != host ]; then
    stage "$preset: device cost report" ctest_run "$preset" cost --output -L cost
  fi
done

# The whole suite again on the emulated device under the sanitizers; any
# report fails the stage.
for preset in asan tsan; do
  if stage "$preset: build" bash -c \
       "cmake --preset '$preset' && cmake --build --preset '$preset' -j '$jobs'"; then
    stage "$preset: tests" ctest_run "$preset" tests
  else
    skip_stage "$preset: tests" "build failed"
  fi
done

# Each fuzzer for ORNITH_FUZZ_SECONDS (60 by default), in parallel, with the
# check that a finding fails its test. One line per fuzzer with its result,
# executions and final coverage; on a failure the finding, where its input
# was kept and the end of the log.
fuzz() {
  local log=build/fuzz/fuzz.log rc
  cmake --preset fuzz -DORNITH_FUZZ_SECONDS="${ORNITH_FUZZ_SECONDS:-60}" &&
    cmake --build --preset fuzz -j "$jobs" || return 1
  ctest_run fuzz tests -j 4 --test-output-size-passed 4000000 \
    --test-output-size-failed 4000000 >"$log" 2>&1
  rc=$?
  python3 scripts/fuzz-report.py build/fuzz/tests.junit.xml || rc=1
  if ((rc != 0)); then
    tail -n 60 "$log"
    echo "fuzzing failed; the full log is $log" >&2
  fi
  return $rc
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
# The OpenSSL each build embeds, beside the system's (the object test fails
# where they differ).
libs=()
for preset in "${presets[@]}"; do
  [ -f "build/$preset/libornith.so.0.1" ] && libs+=("build/$preset/libornith.so.0.1")
done
((${#libs[@]} == 0)) || python3 tests/openssl_versions.py "${libs[@]}"
exit $failed
