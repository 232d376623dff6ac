#!/usr/bin/env bash
# run_model.sh decides from GoogleTest's result file, never from the log
# the model writes to at the same time: a fake model (its banner and one
# kernel's figures in the log) and a fake GoogleTest program that writes
# its XML result as told, with misleading lines in the log, case by case.
#   run_model_test.sh <run_model.sh>
set -uo pipefail
run_model=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/sim/lib" "$dir/sim/configs/FAKE"
: >"$dir/sim/lib/libcudart.so.11.0"
: >"$dir/sim/configs/FAKE/gpgpusim.config"
cat >"$dir/program" <<'PROGRAM'
#!/usr/bin/env bash
# program MODE --gtest_output=xml:FILE
mode=$1 xml=${2#--gtest_output=xml:}
echo "GPGPU-Sim: a fake model"
echo "gpu_sim_cycle = 10"
case=' classname="Fake" name="Case" status="run"'
case $mode in
  passed)  # the model's line cut GoogleTest's
    echo "Accepted packet rate average = [  PASSED  ] 0.00108771"
    printf '<testsuites><testsuite><testcase%s result="completed"/></testsuite></testsuites>\n' "$case" >"$xml" ;;
  failed)  # a passed line in the log, a failure in the result
    echo "[  PASSED  ] 1 test."
    printf '<testsuites><testsuite><testcase%s result="completed"><failure message="no"/></testcase></testsuite></testsuites>\n' "$case" >"$xml" ;;
  skipped)
    echo "result: skipped: this runtime has no call"
    printf '<testsuites><testsuite><testcase%s result="skipped"><skipped message="x"/></testcase></testsuite></testsuites>\n' "$case" >"$xml" ;;
  none)  # stopped before GoogleTest wrote its result
    echo "[  PASSED  ] 1 test." ;;
esac
exit 0
PROGRAM
chmod +x "$dir/program"
status=0
for expect in "passed 0" "failed 1" "skipped 77" "none 1"; do
  read -r mode want <<<"$expect"
  out=$("$run_model" "$dir/sim" FAKE "$dir/work-$mode" -- "$dir/program" "$mode" 2>&1)
  rc=$?
  if [ "$rc" != "$want" ]; then
    echo "FAIL: a $mode case: run_model.sh exit $rc, expected $want:"
    printf '%s\n' "$out" | sed 's/^/    /'
    status=1
  else
    echo "a $mode case: exit $rc: $(printf '%s\n' "$out" | tail -n 1)"
  fi
done
[ $status -eq 0 ] && echo "run_model_test: every case as expected"
exit $status
