#!/usr/bin/env bash
# Builds every preset and runs every test, in stages: the GPU builds with
# Debian's CUDA 11.8 (cuda, the reference image for sm_52) and with the
# toolkit in /usr/local/cuda (cuda-latest) where there is one, the emulated
# device (host), the Python package (python.tests), then the suite under
# the sanitizers and each fuzzer for a bounded time. Needs no GPU: on the GPU builds, tests that need a device are
# reported as skipped, with the reason; the host build runs them on the
# emulated device, and the cuda build's device code also runs on the GPU
# model (GPGPU-Sim, label model), at most 3 simulations at once.
#
#   scripts/test.sh [--jobs N] [STAGE|PRESET...]
#   scripts/test.sh --list
#
# With no STAGE, every stage runs; otherwise only those named (a preset's
# name stands for all its stages), in the order of --list. Each stage prints
# the commands it runs. A test stage needs its preset built (its build stage,
# in this run or an earlier one). It installs nothing: what the stages need
# comes from scripts/install-deps.sh --cuda --model, run once before (the
# test command is `scripts/install-deps.sh --cuda --model && scripts/test.sh`).
#
# Every stage runs even when an earlier one failed (except the stages of a
# preset whose build failed in this run); a summary at the end lists each
# stage with its result and time, and the script exits non-zero if any stage
# failed (2 for an unknown stage).
set -uo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=../ornith.env
. ./ornith.env
jobs=$(nproc)
results=()
failed=0

# The stages, in order: NAME<TAB>WHAT. Names are PRESET.STEP or one word.
stage_table() {
  local preset
  for preset in cuda cuda-latest host; do
    printf '%s\t%s\n' "$preset.build" "configure and build the $preset preset"
    printf '%s\t%s\n' "$preset.tests" "the $preset preset's tests (labels bench, cost and model apart)"
    [ "$preset" = cuda ] &&
      printf '%s\t%s\n' "cuda.model" "the cuda build's device code on the GPU model (GPGPU-Sim, label model)"
    printf '%s\t%s\n' "$preset.bench" "the $preset preset's benchmark smoke runs (label bench)"
    [ "$preset" != host ] &&
      printf '%s\t%s\n' "$preset.cost" "the $preset preset's device cost report (label cost)"
  done
  printf '%s\t%s\n' "python.tests" "the Python package: pip install . into a new venv, then its pytest tests"
  for preset in asan tsan; do
    printf '%s\t%s\n' "$preset.build" "configure and build the $preset preset"
    printf '%s\t%s\n' "$preset.tests" "the whole suite on the emulated device under the $preset preset's sanitizers"
  done
  printf '%s\t%s\n' fuzz "each fuzzer for ORNITH_FUZZ_SECONDS (${ORNITH_FUZZ_SECONDS:-60}) s, and a finding fails its test"
}

# run COMMAND...: prints the command, then runs it.
run() {
  printf '+'
  printf ' %q' "$@"
  printf '\n'
  "$@"
}

# record NAME RESULT [SECONDS|-] [NOTE]
record() {
  if [ -n "${4:-}" ]; then
    results+=("$(printf '%-32s %-7s %5s   (%s)' "$1" "$2" "$3" "$4")")
  else
    results+=("$(printf '%-32s %-7s %5s s' "$1" "$2" "$3")")
  fi
}

# ctest_run PRESET NAME [--output] [CTEST ARGS...]: runs the preset's tests
# (those CTEST ARGS select), with CTest's JUnit report in
# build/PRESET/NAME.junit.xml; says how many were skipped and why (with
# --output, first every test's output) and adds its counts to the totals.
tests_passed=0 tests_failed=0 tests_skipped=0
ctest_run() {
  local preset=$1 junit=$PWD/build/$1/$2.junit.xml keep=() show=() rc
  shift 2
  if [ "${1:-}" = --output ]; then
    keep=(--test-output-size-passed 1000000)  # CTest keeps only 1 KiB otherwise
    show=(--output)
    shift
  fi
  if [ ! -f "build/$preset/CTestTestfile.cmake" ]; then
    echo "test.sh: build/$preset is not built; run scripts/test.sh $preset.build first" >&2
    return 1
  fi
  rm -f "$junit"
  run ctest --preset "$preset" -j "$jobs" --output-junit "$junit" "${keep[@]}" "$@"
  rc=$?
  add_counts "$junit" "${show[@]}" || return 1
  return $rc
}

# add_counts JUNIT [--output]: says why the report's tests were skipped
# (with --output, first every test's output) and adds its counts to the
# totals; fails if there is no report to read.
add_counts() {
  local summary counts p f s
  [ -f "$1" ] && summary=$(python3 scripts/junit-summary.py "${@:2}" "$1") || return 1
  counts=${summary##*$'\n'}
  [ "$counts" = "$summary" ] || printf '%s\n' "${summary%$'\n'*}"
  read -r p f s <<<"$counts"
  tests_passed=$((tests_passed + p)) tests_failed=$((tests_failed + f))
  tests_skipped=$((tests_skipped + s))
}

build() {
  run cmake --preset "$1" && run cmake --build --preset "$1" -j "$jobs"
}

# Each fuzzer for ORNITH_FUZZ_SECONDS (60 by default), in parallel, with the
# check that a finding fails its test. One line per fuzzer with its result,
# executions and final coverage; on a failure the finding, where its input
# was kept and the end of the log.
fuzz() {
  local log=build/fuzz/fuzz.log rc
  run cmake --preset fuzz -DORNITH_FUZZ_SECONDS="${ORNITH_FUZZ_SECONDS:-60}" &&
    run cmake --build --preset fuzz -j "$jobs" || return 1
  echo "(the fuzzers' output goes to $log)"
  ctest_run fuzz tests -j 4 --test-output-size-passed 4000000 \
    --test-output-size-failed 4000000 >"$log" 2>&1
  rc=$?
  run python3 scripts/fuzz-report.py build/fuzz/tests.junit.xml || rc=1
  if ((rc != 0)); then
    tail -n 60 "$log"
    echo "fuzzing failed; the full log is $log" >&2
  fi
  return $rc
}

# The Python package's tests: the package built offline (--no-build-isolation,
# its build tools from ORNITH_PYTHON_BUILD_DIR) and installed into a new
# virtual environment of Debian's python3 that sees Debian's packages
# (numpy, pytest, cryptography, distributed), then pytest with its JUnit
# report in build/python/tests.junit.xml; ctr_file's output is compared
# where the host build has it. No test run is a failure.
python_tests() {
  local dir=build/python junit=$PWD/build/python/tests.junit.xml rc
  rm -rf "$dir/venv" "$junit" && mkdir -p "$dir" &&
    run /usr/bin/python3 -m venv --system-site-packages "$dir/venv" &&
    PYTHONPATH=$ORNITH_PYTHON_BUILD_DIR CMAKE_BUILD_PARALLEL_LEVEL=$jobs run "$dir/venv/bin/pip" install --quiet \
      --disable-pip-version-check --no-build-isolation --no-index --no-deps \
      --config-settings=build-dir="$dir/wheel" . || return 1
  # From the build directory, so that python/ in the source tree is not
  # what `import ornith` finds.
  (cd "$dir" && ORNITH_CTR_FILE=$(realpath -e ../host/tools/ctr_file/ctr_file ../host/examples/ctr_file 2>/dev/null |
                                   head -n 1) \
    run venv/bin/python -m pytest -p no:cacheprovider -q -rs --junitxml="$junit" ../../python/tests)
  rc=$?
  if ((rc == 5)); then
    echo "test.sh: pytest ran no test" >&2
    return 1
  fi
  add_counts "$junit" || return 1
  return $rc
}

# stage_command NAME: runs stage NAME's commands.
stage_command() {
  local preset=${1%%.*} step=${1#*.}
  case $1 in
    fuzz) fuzz ;;
    python.tests) python_tests ;;
    *.build) build "$preset" ;;
    asan.tests | tsan.tests) ctest_run "$preset" tests ;;
    *.tests) ctest_run "$preset" tests -LE 'bench|cost|model' ;;
    cuda.model)
      ctest_run cuda model --output -L model -j 3 || return 1
      ;;
    *.bench) ctest_run "$preset" bench --output -L bench ;;
    *.cost) ctest_run "$preset" cost --output -L cost ;;
    *) echo "test.sh: no command for stage $1 ($step)" >&2; return 1 ;;
  esac
}

declare -A build_failed
# stage NAME: runs one stage (or skips it, saying why) and records its result.
stage() {
  local name=$1 preset=${1%%.*} start=$SECONDS rc
  if [[ $preset == cuda-latest ]] && [ ! -x /usr/local/cuda/bin/nvcc ]; then
    record "$name" skipped - "no toolkit in /usr/local/cuda"
    echo "=== $name: skipped (no toolkit in /usr/local/cuda)"
    return 0
  fi
  if [[ $name != *.build && -n ${build_failed[$preset]:-} ]]; then
    record "$name" skipped - "build failed"
    echo "=== $name: skipped (build failed)"
    return 0
  fi
  echo "=== $name"
  stage_command "$name"
  rc=$?
  if ((rc == 0)); then
    record "$name" ok $((SECONDS - start))
  else
    record "$name" FAILED $((SECONDS - start))
    failed=1
    [[ $name == *.build ]] && build_failed[$preset]=1
  fi
  if [ "$name" = cuda.model ] && [ -f build/cuda/model.junit.xml ]; then
    # Each configuration's cases in the summary too.
    local by_config
    by_config=$(python3 scripts/model-summary.py build/cuda/model.junit.xml) &&
      results+=("$by_config")
  fi
}

mapfile -t all < <(stage_table | cut -f1)
usage() {
  echo "usage: scripts/test.sh [--jobs N] [STAGE|PRESET...]; scripts/test.sh --list" >&2
  exit 2
}
chosen=()
while (($#)); do
  case $1 in
    --list) stage_table | column -t -s $'\t'; exit 0 ;;
    --jobs | -j) [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage; jobs=$2; shift ;;
    -h | --help) sed -n '2,/^set -uo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    -*) usage ;;
    *)
      found=0
      for s in "${all[@]}"; do
        if [ "$s" = "$1" ] || [ "${s%%.*}" = "$1" ]; then found=1; fi
      done
      ((found)) || { echo "test.sh: no stage $1 (scripts/test.sh --list names them)" >&2; exit 2; }
      chosen+=("$1")
      ;;
  esac
  shift
done

for s in "${all[@]}"; do
  want=$((${#chosen[@]} == 0))
  for c in "${chosen[@]}"; do
    if [ "$s" = "$c" ] || [ "${s%%.*}" = "$c" ]; then want=1; fi
  done
  ((want)) && stage "$s"
done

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
for preset in cuda cuda-latest host; do
  [ -f "build/$preset/$ORNITH_SONAME" ] && libs+=("build/$preset/$ORNITH_SONAME")
done
((${#libs[@]} == 0)) || python3 tests/python/openssl_versions.py "${libs[@]}"
exit $failed
