#!/bin/sh
# ptx_taint_exit_test.sh PTX_TAINT FLAGGED CLEAN PLANTED TEXT: ptx_taint's
# exit status for each outcome: 0 clean, 1 findings, 2 a usage error or a
# file it cannot read; with --expect, 0 when the result is the one expected.
# FLAGGED and CLEAN are ELF files with a device image (the library, the
# constant-time fixture's object), PLANTED a PTX file with a finding, TEXT a
# file that is not PTX. Prints each mismatch; exits 1 if there was one.
set -u
taint=$1 flagged=$2 clean=$3 planted=$4 text=$5
failed=0
expect() {
  want=$1
  shift
  "$taint" "$@" >/dev/null 2>&1
  got=$?
  if [ "$got" != "$want" ]; then
    echo "ptx_taint $*: exit $got, expected $want"
    failed=1
  fi
}
expect 0 "$clean"
expect 1 "$flagged"
expect 1 "$planted"
expect 1 "$clean" "$planted"
expect 0 --expect flagged "$planted"
expect 1 --expect clean "$planted"
expect 1 --expect flagged "$clean"
expect 0 --expect clean --entry _Z13taint_fixturePKjPjS0_PKmm "$clean"
expect 2
expect 2 --expect maybe "$clean"
expect 2 --frobnicate "$clean"
expect 2 --entry no_such_entry "$clean"
expect 2 /nonexistent
expect 2 "$text"
exit $failed
