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
# least one kernel, and PROGRAM exited 0 after printing a line that matches
# REGEX (by default GoogleTest's line of passed tests, and then no failed
# test): the model ends the process with status 0 on some of its own
# errors. Prints the tests' results and the model's
# figures per kernel; on a failure the end of the log (WORKDIR/log). Exits
# 77 (skipped) with the reason when the model is not installed, or when
# the program's one GoogleTest case skipped itself and none failed.
set -uo pipefail
sim=$1 config=$2 work=$3
shift 3
library="" pass='^\[  PASSED  \] [1-9]'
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
log=$work/log

# The environment the model's setup_environment gives programs built with
# CUDA 6 or later: PTX extracted per file with cuobjdump.
(cd "$work" && exec env LD_LIBRARY_PATH="$sim/lib" CUDA_INSTALL_PATH="$sim/cuda" \
   PTXAS_CUDA_INSTALL_PATH="$sim/cuda" PTX_SIM_USE_PTX_FILE=1.ptx PTX_SIM_KERNELFILE=_1.ptx \
   CUOBJDUMP_SIM_FILE=jj PYTORCH_BIN="$library" "$@") >"$log" 2>&1
rc=$?

kernels=$(grep -c '^gpu_sim_cycle = ' "$log")
problem=""
skipped=0 why=""
if ! grep -q '^GPGPU-Sim: ' "$log"; then
  problem="the model did not run (is libcudart.so.11.0 the model's?)"
elif ((rc == 0)) && grep -q '^\[  SKIPPED \] [1-9]' "$log" &&
     ! grep -q '^\[  PASSED  \] [1-9]' "$log" && ! grep -q '^\[  FAILED  \]' "$log"; then
  # GoogleTest's own skip: a call this runtime lacks, say.
  skipped=1 why=$(sed -n 's/^result: skipped: //p' "$log" | head -n 1)
elif ((rc != 0)); then
  problem="exit status $rc"
elif ! grep -q -- "$pass" "$log" || grep -q '^\[  FAILED  \]' "$log"; then
  problem="the program did not report success (the model may have stopped the process)"
elif ((kernels == 0)); then
  problem="no kernel was simulated"
fi

grep -E '^\[ +(OK|FAILED|SKIPPED) +\]|^result: ' "$log"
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
