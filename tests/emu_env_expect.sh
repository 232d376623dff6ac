# shellcheck shell=sh disable=SC2034,SC2154 # status is read, and broken set, by the sourcing script
# The shared part of the tests of the emulated device's settings from the
# environment (sourced): err, a file for the probe's stderr; status, 0 until
# a check fails; and
# expect LABEL VARIABLE VALUE GOT EXPECTED: the probe's output GOT must be
# EXPECTED; when that is "$broken" (the answers of a
# malformed setting), stderr ("$err") must name VARIABLE='VALUE' as
# malformed, and otherwise be empty. A failure says so and sets status=1.
err=$(mktemp)
trap 'rm -f "$err"' EXIT
status=0
expect() {
  [ "$4" = "$5" ] || { echo "FAIL: $1: '$4', expected '$5'"; status=1; }
  if [ "$5" = "$broken" ]; then
    grep -q "^ornith_emu: $2='$3' is malformed" "$err" ||
      { echo "FAIL: $1: no message naming the variable: $(cat "$err")"; status=1; }
  elif [ -s "$err" ]; then
    echo "FAIL: $1: $(cat "$err")"; status=1
  fi
}
