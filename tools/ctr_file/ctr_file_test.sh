#!/bin/sh
# ctr_file against `openssl enc -aes-N-ctr`: sizes around its piece
# boundaries, a file several times the device memory it may use, standard
# input to standard output, and its errors (arguments, input, output and,
# on the emulated device, GPU failures through its fault switch,
# ORNITH_EMU_FAULT). Files, keys, signals and descriptors:
# ctr_file_cases_test.sh.
#   ctr_file_test.sh <ctr_file> host|cuda
# Exits 77 (skipped) where no device can run it.
exe=$1 device=$2
. "$(dirname "$0")/test_common.sh"
ivtop=ffffffffffffffffffffffffffffffff  # the counter wraps past 2^128

# Writes |bytes| pseudo-random bytes to |file|.
data() { head -c "$2" /dev/urandom >"$1"; }

# Encrypts |file| with key size |bits| and counter |iv| (extra options
# after) and compares with openssl's output.
same() {
  file=$1 bits=$2 civ=$3; shift 3
  eval "k=\$key$bits"
  "$exe" -K "$k" -iv "$civ" -in "$file" -out "$dir/ours" "$@" 2>"$dir/err" ||
    { fail "ctr_file exited $? on $file ($bits bits): $(cat "$dir/err")"; return; }
  openssl enc -aes-$bits-ctr -K "$k" -iv "$civ" -in "$file" -out "$dir/theirs"
  cmp -s "$dir/ours" "$dir/theirs" || fail "output differs from openssl's: $file, $bits bits, $*"
}

# The device there at all?
probe "$exe" -K $key128 -iv $iv
data "$dir/one" 1

# The piece size with 1 MiB of device memory, as the last line says.
data "$dir/probe" 4096
"$exe" -K $key128 -iv $iv -in "$dir/probe" -out "$dir/ours" --device-memory 1 2>"$dir/err"
p=$(sed -n 's/.* of up to \([0-9]*\) bytes on.*/\1/p' "$dir/err")
[ -n "$p" ] || { fail "no piece size in: $(cat "$dir/err")"; exit 1; }
echo "piece size with --device-memory 1: $p bytes"

i=0
for n in 0 1 15 16 17 $((p - 1)) $p $((p + 1)) $((p + 15)) $((2 * p)) $((3 * p - 1)) \
         $((3 * p)) $((3 * p + 1)) $((4 * p + 7)); do
  data "$dir/in" $n
  for bits in 128 192 256; do
    same "$dir/in" $bits $iv --device-memory 1
  done
  i=$((i + 1))
done
data "$dir/in" $((2 * p + 33))
same "$dir/in" 256 $ivtop --device-memory 1

# Eight times the device memory it may use, and through a pipe.
data "$dir/big" $((8 << 20))
same "$dir/big" 256 $iv --device-memory 1
"$exe" -K $key192 -iv $iv --device-memory 1 <"$dir/big" 2>"$dir/err" >"$dir/ours" ||
  fail "pipe: $(cat "$dir/err")"
openssl enc -aes-192-ctr -K $key192 -iv $iv -in "$dir/big" | cmp -s - "$dir/ours" ||
  fail "pipe output differs from openssl's"
grep -q "^ctr_file: 8388608 bytes in .* GB/s" "$dir/err" || fail "no throughput line: $(cat "$dir/err")"
cat "$dir/err"
# Decrypting is encrypting.
"$exe" -d -K $key192 -iv $iv -in "$dir/ours" -out "$dir/back" 2>/dev/null &&
  cmp -s "$dir/back" "$dir/big" || fail "decrypting does not give the input back"

# Invalid arguments: status 2, the usage, nothing written.
for args in "" "-K $key128" "-iv $iv" "-K zz -iv $iv" "-K ${key128}0 -iv $iv" \
            "-K ${key128%??} -iv $iv" "-K $key128 -iv ${iv%??}" "-K $key128 -iv $iv -x" \
            "-K $key128 -iv $iv -in" "-K $key128 -iv $iv --device-memory 0" \
            "-K $key128 -iv $iv --device-memory abc" "-K $key128 -iv $iv --device-memory -1" \
            "-K $key128 -iv $iv --device-memory 1x" "-K $key128 -iv $iv --device-memory 1KB" \
            "-K $key128 -iv $iv --device-memory 99999999999999999999" \
            "-K $key128 -iv $iv --device-memory 17179869184G" \
            "-K $key128 -iv $iv --emu-fault alloc:1" "-K fd: -iv $iv" "-K fd:-1 -iv $iv" \
            "-K $key128 -iv env:" "-K $key128 -iv $iv --kernel foo" "-K $key128 -iv $iv --kernel" \
            "-K $key128 -iv $iv --offset 16" "-K $key128 -iv $iv --length 16" \
            "-K $key128 -iv $iv --offset 0 --length 0" "-K $key128 -iv $iv --offset -1 --length 2" \
            "-K $key128 -iv $iv --offset 1x --length 2" "-K $key128 -iv $iv --offset 0 --length 1e3" \
            "-K $key128 -iv $iv --offset 9223372036854775807 --length 1" \
            "-K $key128 -iv $iv --offset 18446744073709551616 --length 1" \
            "-K $key128 -iv $iv --"; do
  # shellcheck disable=SC2086
  "$exe" $args -out "$dir/never" >"$dir/out" 2>"$dir/err" </dev/null
  rc=$?
  { [ $rc -eq 2 ] && grep -q '^usage: ctr_file' "$dir/err" && [ ! -s "$dir/out" ] &&
    [ ! -e "$dir/never" ]; } || fail "arguments '$args' exited $rc: $(cat "$dir/err")"
done
"$exe" --help | grep -q "openssl enc" || fail "--help"

# Leaves no file but the final one: none after a failure.
no_partial() { ls "$dir" | grep -q partial && fail "a partial file was left ($1)"; }
# A failure exits 1 with |message| on stderr and writes no output.
fails() {
  message=$1; shift
  rm -f "$dir/out"
  "$exe" "$@" >"$dir/stdout" 2>"$dir/err"
  rc=$?
  { [ $rc -eq 1 ] && grep -q "$message" "$dir/err"; } ||
    fail "'$*' exited $rc, expected 1 with '$message': $(cat "$dir/err")"
  no_partial "$*"
}
fails "cannot open input '$dir/missing'" -K $key128 -iv $iv -in "$dir/missing" -out "$dir/out"
[ -e "$dir/out" ] && fail "an output was made for a missing input"
fails "cannot read" -K $key128 -iv $iv -in "$dir" -out "$dir/out"
[ -e "$dir/out" ] && fail "an output was left after a read error"
fails "cannot create output '$dir/no/such/dir/out'" -K $key128 -iv $iv -in "$dir/one" \
  -out "$dir/no/such/dir/out"
mkdir "$dir/adir"
fails "cannot create output '$dir/adir'" -K $key128 -iv $iv -in "$dir/one" -out "$dir/adir"
if [ -w /dev/full ]; then
  "$exe" -K $key128 -iv $iv -in "$dir/one" >/dev/full 2>"$dir/err"
  rc=$?
  { [ $rc -eq 1 ] && grep -q "cannot write standard output" "$dir/err"; } ||
    fail "a full standard output exited $rc: $(cat "$dir/err")"
fi

# The piece size set finely, in KiB.
"$exe" -K $key128 -iv $iv -in "$dir/probe" -out "$dir/ours" --device-memory 48K 2>"$dir/err"
grep -q " of up to 16384 bytes on" "$dir/err" || fail "--device-memory 48K: $(cat "$dir/err")"

# GPU failures, through the emulated device's fault switch: each step that
# fails is named, and an earlier file under the output's name stays as it
# was. The copies: 1 the round keys up, 2 back (their check), then each
# piece's data in, counter block in and data out. A faulting kernel leaves
# the device's sticky error, which the next call meets, whichever piece's it
# is: the message names that failure, never a step it cannot know.
if [ "$device" = host ]; then
  data "$dir/in" $((5 * p + 3))
  while read -r fault message; do
    echo old >"$dir/kept"
    ORNITH_EMU_FAULT=$fault "$exe" -K $key256 -iv $iv -in "$dir/in" -out "$dir/kept" \
      --device-memory 1 >/dev/null 2>"$dir/err"
    rc=$?
    { [ $rc -eq 1 ] && grep -Eq "^ctr_file: GPU failure: $message" "$dir/err"; } ||
      fail "fault $fault exited $rc, expected 1 with '$message': $(cat "$dir/err")"
    [ "$(cat "$dir/kept")" = old ] || fail "fault $fault changed the earlier output"
    no_partial "fault $fault"
  done <<EOF
alloc:1 allocating the device round keys
copy:1 uploading the round keys to the device
copy:2 reading back the device round keys
alloc:2 allocating a pinned host buffer
alloc:3 allocating a pinned counter block
alloc:4 allocating a device buffer
alloc:5 allocating a device counter block
copy:3 copying the piece at byte 0 to the device
copy:4 copying the counter block of the piece at byte 0 to the device
copy:8 copying the piece at byte $p from the device
launch:3 launching the kernel for the piece at byte $((2 * p))
kernel:1 the device failed while encrypting the pieces up to byte [0-9]+: unspecified launch failure
kernel:4 the device failed while encrypting the pieces up to byte [0-9]+: unspecified launch failure
EOF
  # Run to run the same step, and a true one: the pieces up to byte N hold
  # the faulted kernel's (the K-th piece) and none past the data.
  for k in 1 4; do
    for run in 1 2 3; do
      ORNITH_EMU_FAULT=kernel:$k "$exe" -K $key128 -iv $iv -in "$dir/in" -out "$dir/kept" \
        --device-memory 1 >/dev/null 2>"$dir/err"
      n=$(sed -n 's/^ctr_file: GPU failure: the device failed while encrypting the pieces up to byte \([0-9]*\): unspecified launch failure (error 719)$/\1/p' "$dir/err")
      { [ -n "$n" ] && [ "$n" -ge $((k * p)) ] && [ "$n" -le $((5 * p + 3)) ]; } ||
        fail "kernel:$k, run $run: expected the pieces up to a byte from $((k * p)) to $((5 * p + 3)): $(cat "$dir/err")"
    done
  done
  # A malformed switch is an error naming it, never a run without the fault.
  for value in alloc:-1 kernel:99999999999999999999 alloc:1x bogus:1 alloc copy:0 \
               "launch: 1" "" "alloc:1:2" "ALLOC:1" "alloc:+1"; do
    echo old >"$dir/kept"
    ORNITH_EMU_FAULT=$value "$exe" -K $key128 -iv $iv -in "$dir/one" -out "$dir/kept" \
      >/dev/null 2>"$dir/err"
    rc=$?
    { [ $rc -eq 1 ] && grep -q "ORNITH_EMU_FAULT='$value' is malformed" "$dir/err"; } ||
      fail "ORNITH_EMU_FAULT='$value' exited $rc: $(cat "$dir/err")"
    [ "$(cat "$dir/kept")" = old ] || fail "ORNITH_EMU_FAULT='$value' changed the earlier output"
  done
fi

[ $status -eq 0 ] && echo "ctr_file_test: $i sizes x 3 key sizes, 8 MiB through 1 MiB of device memory, errors: all as openssl"
exit $status
