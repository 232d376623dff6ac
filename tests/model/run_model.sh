#!/usr/bin/env bash
# run_model.sh SIM_DIR CONFIG WORKDIR [--library LIB] [--pass REGEX] -- PROGRAM [ARGS...]
# Runs PROGRAM on the GPU model installed in SIM_DIR
# (scripts/gpgpu-sim/install.sh) with its configuration CONFIG
# (configs/tested-cfgs/CONFIG, e.g. SM75_RTX2060), in a fresh WORKDIR: the
# model reads gpgpusim.config from the working directory and writes its
# PTX files there. LIB is the shared library whose kernels the program
# runs (the model extracts PTX from the program itself otherwise).
#
# Passes only if the model ran (its banner is in the log), simulated at
# least one kernel, and PROGRAM exited 0 with its result: by default
# PROGRAM is a GoogleTest program, given --gtest_output=xml:WORKDIR/result.xml,
# and that file must list a case that ran and none that failed; with
# --pass, a line of PROGRAM's output must match REGEX. The model ends the
# process with status 0 on some of its own errors, and it writes to the
# same log as PROGRAM at the same time, so a GoogleTest line there may come
# interleaved with the model's: GoogleTest's result is read from its own
# file, never from the log. Prints the cases' results and the model's
# figures per kernel; on a failure the end of the log (WORKDIR/log). Exits
# 77 (skipped) with the reason when the model is not installed, or when
# the program's cases all skipped themselves and none failed.
set -uo pipefail
sim=$1 config=$2 work=$3
shift 3
library="" pass=""
while [ "${1:-}" = --library ] || [ "${1:-}" = --pass ]; do
  if [ "$1" = --library ]; then library=$2; else pass=$2; fi
  shift 2
done
[ "${1:-}" = -- ] && shift

if [ ! -e "$sim/lib/libcudart.so.11.0" ]; then
  echo "GPU model not installed in $sim (scripts/install-deps.sh --model)"
  exit 77
fi
configs=$sim/configs/$config
[ -f "$configs/gpgpusim.config" ] || { echo "no model configuration $configs"; exit 1; }
rm -rf "$work" && mkdir -p "$work" && cp "$configs"/* "$work"/ || exit 1
log=$work/log result=$work/result.xml
[ -n "$pass" ] || set -- "$@" "--gtest_output=xml:$result"

# The environment the model's setup_environment gives programs built with
# CUDA 6 or later: PTX extracted per file with cuobjdump.
(cd "$work" && exec env LD_LIBRARY_PATH="$sim/lib" CUDA_INSTALL_PATH="$sim/cuda" \
   PTXAS_CUDA_INSTALL_PATH="$sim/cuda" PTX_SIM_USE_PTX_FILE=1.ptx PTX_SIM_KERNELFILE=_1.ptx \
   CUOBJDUMP_SIM_FILE=jj PYTORCH_BIN="$library" "$@") >"$log" 2>&1
rc=$?

# gtest_result: GoogleTest's result file as "RAN FAILED SKIPPED REASON" (its
# cases that ran to the end, failed, skipped themselves; the first skip's
# message), then one "case NAME: RESULT" line per case; nothing if there
# is no such file or it cannot be read.
gtest_result() {
  python3 - "$result" <<'PY' 2>/dev/null
import sys
import xml.etree.ElementTree as ET
cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
ran = failed = skipped = 0
reason, lines = "", []
for case in cases:
    name = "%s.%s" % (case.get("classname"), case.get("name"))
    if case.find("failure") is not None or case.find("error") is not None:
        failed += 1
        lines.append("case %s: FAILED" % name)
    elif case.get("result") == "skipped" or case.find("skipped") is not None:
        skipped += 1
        note = case.find("skipped")
        message = note.get("message", "") if note is not None else ""
        reason = reason or message.strip().splitlines()[-1] if message.strip() else reason
        lines.append("case %s: skipped" % name)
    elif case.get("status") == "run":
        ran += 1
        lines.append("case %s: passed" % name)
print(ran, failed, skipped, reason.replace("\n", " "))
print("\n".join(lines))
PY
}

kernels=$(grep -c '^gpu_sim_cycle = ' "$log")
problem=""
skipped=0 why=""
if [ -n "$pass" ]; then
  counts="" cases=""
else
  report=$(gtest_result)
  counts=$(printf '%s\n' "$report" | head -n 1) cases=$(printf '%s\n' "$report" | tail -n +2)
fi
read -r ran failed skips reason <<<"${counts:-0 0 0}"
if ! grep -q '^GPGPU-Sim: ' "$log"; then
  problem="the model did not run (is libcudart.so.11.0 the model's?)"
elif ((rc != 0)); then
  problem="exit status $rc"
elif [ -n "$pass" ]; then
  grep -q -- "$pass" "$log" ||
    problem="the program did not report success (the model may have stopped the process)"
elif [ -z "$counts" ]; then
  problem="the program wrote no GoogleTest result ($result; the model may have stopped the process)"
elif ((failed > 0)); then
  problem="$failed case(s) failed"
elif ((ran == 0 && skips > 0)); then
  # GoogleTest's own skip: a call this runtime lacks, say.
  skipped=1 why=$(sed -n 's/^result: skipped: //p' "$log" | head -n 1)
  why=${why:-$reason}
elif ((ran == 0)); then
  problem="no case ran"
fi
[ -n "$problem" ] || ((skipped)) || ((kernels > 0)) || problem="no kernel was simulated"

[ -n "$cases" ] && printf '%s\n' "$cases"
grep -E '^result: ' "$log"
# The model's figures per kernel: its name, cycles and IPC.
grep -E '^(kernel_name|gpu_sim_cycle|gpu_ipc) ' "$log" | paste -d' ' - - - |
  sed -E 's/kernel_name = ([^ ]{0,60})[^ ]* /kernel \1 /'
if [ -n "$problem" ]; then
  echo "--- end of $log"
  tail -n 60 "$log"
  echo "model $config: FAILED: $problem"
  exit 1
fi
if ((skipped)); then
  echo "model $config: skipped: ${why:-the test skipped itself}"
  exit 77
fi
echo "model $config: passed, $kernels kernel(s) simulated"
