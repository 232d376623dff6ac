#!/bin/sh
# ctr_file --kernel KERNEL against `openssl enc -aes-N-ctr`: each key size,
# a block and a bit, and several pieces through a counter wrap, and a range
# that starts inside a block. Exits 77 (skipped)
# with the reason where no device can run it, or where this build says it
# has no such kernel.
#   ctr_file_kernel_test.sh <ctr_file> bitsliced|tables
exe=$1 kernel=$2
. "$(dirname "$0")/test_common.sh"
CTR="$exe --kernel $kernel --device-memory 48k"  # pieces of 16 KiB
ivwrap=ffffffffffffffffffffffffffffff00  # wraps past 2^128 at byte 4096

skip_also="^ctr_file: --kernel $kernel: .*kernel is not in this build"
# shellcheck disable=SC2086
probe $CTR -K $key128 -iv $iv
grep -q "streams, $kernel kernel)$" "$dir/probe.err" ||
  fail "the run does not say it ran the $kernel kernel: $(cat "$dir/probe.err")"

n_cases=0
for key in $key128 $key192 $key256; do
  bits=$((${#key} * 4))
  for case in "17 $iv" "$((3 * 16384 + 5)) $ivwrap"; do
    n=${case% *} civ=${case#* }
    head -c $n /dev/urandom >"$dir/in"
    $CTR -K $key -iv $civ -in "$dir/in" -out "$dir/out" 2>"$dir/err" ||
      { fail "$bits bits, $n bytes: $(cat "$dir/err")"; continue; }
    openssl enc -aes-$bits-ctr -K $key -iv $civ -in "$dir/in" -out "$dir/ref"
    cmp -s "$dir/out" "$dir/ref" || fail "$bits bits, $n bytes, iv $civ: differs from openssl enc"
    n_cases=$((n_cases + 1))
  done
  # A range from byte 4093, inside a block, past the wrap, into the last
  # output, whose other bytes stay.
  $CTR -K $key -iv $ivwrap -in "$dir/in" -out "$dir/ref" --offset 4093 --length 20000 2>"$dir/err" ||
    fail "$bits bits, a range: $(cat "$dir/err")"
  cmp -s "$dir/out" "$dir/ref" || fail "$bits bits: a range differs from openssl enc"
done
[ $status -eq 0 ] && echo "ctr_file_kernel_test: --kernel $kernel, $n_cases runs and 3 ranges as openssl enc"
exit $status
