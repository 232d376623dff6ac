#!/bin/sh
# ctr_roundtrip's arguments: every invalid size exits 2 with the usage on
# stderr and nothing on stdout; --help exits 0 and tells the memory needed.
#   usage_test.sh <ctr_roundtrip>
exe=$1
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
for arg in -1 abc 0 17592186044416 12x "" " 4" 4.5 +4 0x10 99999999999999999999999; do
  "$exe" "$arg" >"$out" 2>"$err"
  rc=$?
  if [ "$rc" -ne 2 ] || ! grep -q '^usage: ctr_roundtrip' "$err" || [ -s "$out" ]; then
    echo "FAIL: argument '$arg' exited $rc"; cat "$err"; status=1
  fi
done
"$exe" 1 2 >"$out" 2>"$err"
[ $? -eq 2 ] || { echo "FAIL: two arguments"; status=1; }
if ! "$exe" --help >"$out" 2>"$err" || ! grep -q 'of host memory' "$out"; then
  echo "FAIL: --help"; cat "$out" "$err"; status=1
fi
[ $status -eq 0 ] && echo "usage_test: all argument cases behave"
exit $status
