#!/bin/sh
# ctr_roundtrip's phase lines at 1 MiB: every line shows a rate and a time,
# and the size divided by the time is the rate shown (within 1 %, the
# rounding of the two figures).
#   figures_test.sh <ctr_roundtrip>
out=$("$1" 1 2>&1)
status=$?
case $out in
  *"no CUDA device"*) echo "SKIPPED: no CUDA device"; exit 77 ;;
esac
if [ $status -ne 0 ]; then
  echo "FAIL: ctr_roundtrip 1 exited $status"; echo "$out"; exit 1
fi
echo "$out" | awk '
  / s$/ {
    lines++
    time = $(NF - 1); rate = ""
    for (i = 1; i < NF; i++) if ($(i + 1) ~ /^GB\/s,?$/) rate = $i
    if (rate == "") { print "FAIL: no rate: " $0; bad = 1; next }
    if (time <= 0) { print "FAIL: no time: " $0; bad = 1; next }
    want = 1048576 / time / 1e9
    if (want / rate > 1.01 || rate / want > 1.01) {
      print "FAIL: 1 MiB in " time " s is " want " GB/s: " $0; bad = 1
    }
  }
  END {
    if (lines != 8) { print "FAIL: " lines " phase lines, not 8"; bad = 1 }
    if (!bad) print "figures_test: 8 phase lines, each time and rate agree"
    exit bad
  }'
