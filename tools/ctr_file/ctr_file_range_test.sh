#!/usr/bin/env bash
# ctr_file's range mode (--offset N --length M) against `openssl enc
# -aes-N-ctr`: a file cut into ranges at odd offsets (inside a block, across
# many pieces), each range run as a separate process, all at once in a
# seeded random order, must give together exactly openssl's output of the
# whole file, for each key size and through a counter wrap; into a file
# made at the full size first, or an empty one the ranges extend. A single
# range leaves every other byte as it was. Then its errors.
#   ctr_file_range_test.sh <ctr_file>
# Exits 77 (skipped) where no device can run it. A failure prints the seed
# (CTR_FILE_RANGE_SEED=N repeats the orders).
set -u
exe=$1
. "$(dirname "$0")/test_common.sh"
seed=${CTR_FILE_RANGE_SEED:-$RANDOM}
fail() { echo "FAIL: $* (seed $seed)"; status=1; }
ivwrap=fffffffffffffffffffffffffffffe00  # wraps past 2^128 at byte 8192
# Pieces of 16 KiB: the file spans seven.
CTR=("$exe" --device-memory 48k)
size=100003
head -c $size /dev/urandom >"$dir/in"

probe "${CTR[@]}" -K $key128 -iv $iv

# The cuts: inside the first block, at a block's end and one past it,
# inside a block of the second piece, across a piece boundary (16384), and
# a last range of a few bytes.
cuts=(0 1 15 17 4099 16389 50001 99999 $size)

# shards KEY IV ORDER: runs every range of cuts as its own process, all at
# once, started in ORDER (forward, reverse or a seeded shuffle).
shards() {
  local key=$1 civ=$2 order=$3 i pids=() list
  list=$(seq 0 $((${#cuts[@]} - 2)))
  case $order in
    reverse) list=$(tac <<<"$list") ;;
    shuffle) list=$(shuf --random-source=<(yes "$seed") <<<"$list") ;;
  esac
  for i in $list; do
    "${CTR[@]}" -K $key -iv $civ -in "$dir/in" -out "$dir/out" \
      --offset ${cuts[i]} --length $((cuts[i + 1] - cuts[i])) 2>"$dir/err.$i" & pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[i]}" || fail "a range exited $?: $(cat "$dir"/err.*)"
  done
}

for bits in 128 192 256; do
  eval "key=\$key$bits"
  for civ in $iv $ivwrap; do
    openssl enc -aes-$bits-ctr -K $key -iv $civ -in "$dir/in" -out "$dir/ref"
    # Made at the full size first, as the documents say.
    rm -f "$dir/out"; truncate -s $size "$dir/out"
    shards $key $civ shuffle
    cmp -s "$dir/out" "$dir/ref" || fail "$bits bits, iv $civ: the ranges differ from openssl enc's output"
  done
done
# An empty output, which the last range (run first) extends.
: >"$dir/out"
shards $key $civ reverse
cmp -s "$dir/out" "$dir/ref" || fail "$bits bits, iv $civ: ranges into an empty file differ from openssl enc's output"

# One range into a file of other bytes: only that range changes.
openssl enc -aes-256-ctr -K $key256 -iv $iv -in "$dir/in" -out "$dir/ref"
head -c $size /dev/urandom >"$dir/old"
cp "$dir/old" "$dir/out"
ln -s out "$dir/link"
"${CTR[@]}" -K $key256 -iv $iv -in "$dir/in" -out "$dir/link" --offset 4099 --length 12290 2>"$dir/err" ||
  fail "one range: $(cat "$dir/err")"
{ head -c 4099 "$dir/old"; tail -c +4100 "$dir/ref" | head -c 12290; tail -c +16390 "$dir/old"; } >"$dir/want"
cmp -s "$dir/out" "$dir/want" || fail "one range through a symbolic link changed other bytes, or its own wrongly"
[ -L "$dir/link" ] || fail "the symbolic link was replaced"

# Errors, all at once: exit 1 (input or output) or 2 (arguments), a
# message naming the problem, the output untouched.
mkfifo "$dir/fifo"
mkdir "$dir/adir"
cp "$dir/old" "$dir/out"
cases=()
while IFS='|' read -r rc message args; do
  i=${#cases[@]}
  cases+=("$rc|$message|$args")
  # shellcheck disable=SC2086
  timeout 20 "${CTR[@]}" -K $key128 -iv $iv $args >/dev/null 2>"$dir/err.case$i" <"$dir/in" &
  pids[i]=$!
done <<END
1|of '$dir/in': it has $size bytes|-in $dir/in -out $dir/out --offset $size --length 1
1|of '$dir/in': it has $size bytes|-in $dir/in -out $dir/out --offset $((size - 1)) --length 2
2|--length must be at least 1|-in $dir/in -out $dir/out --offset 16 --length 0
2|past the largest file offset|-in $dir/in -out $dir/out --offset 9223372036854775800 --length 8
2|too large|-in $dir/in -out $dir/out --offset 1 --length 18446744073709551616
2|go together|-in $dir/in -out $dir/out --offset 16
2|need -out FILE|-in $dir/in --offset 16 --length 16
1|'$dir/missing': No such file or directory (a range is written into an existing file|-in $dir/in -out $dir/missing --offset 0 --length 16
1|'$dir/fifo': not a regular file|-in $dir/in -out $dir/fifo --offset 0 --length 16
1|'$dir/adir': not a regular file|-in $dir/in -out $dir/adir --offset 0 --length 16
1|'/dev/null': not a regular file|-in $dir/in -out /dev/null --offset 0 --length 16
1|'$dir/fifo': it cannot seek (not a file or block device)|-in $dir/fifo -out $dir/out --offset 0 --length 16
1|cannot open input '$dir/missing'|-in $dir/missing -out $dir/out --offset 0 --length 16
1|'/dev/zero': it cannot seek|-in /dev/zero -out $dir/out --offset 0 --length 16
END
for i in "${!cases[@]}"; do
  wait "${pids[i]}"
  got=$?
  IFS='|' read -r rc message args <<<"${cases[i]}"
  { [ $got -eq "$rc" ] && grep -q -- "$message" "$dir/err.case$i"; } ||
    fail "'$args' exited $got, expected $rc with '$message': $(cat "$dir/err.case$i")"
done
cmp -s "$dir/out" "$dir/old" || fail "an error case changed the output"
[ -e "$dir/missing" ] && fail "range mode created a missing output"
# Standard input from a pipe cannot seek.
cat "$dir/in" | "${CTR[@]}" -K $key128 -iv $iv -out "$dir/out" --offset 0 --length 16 2>"$dir/err"
rc=$?
{ [ $rc -eq 1 ] && grep -q "cannot read a range of standard input: it cannot seek" "$dir/err"; } ||
  fail "a pipe as input exited $rc: $(cat "$dir/err")"

# Standard input a file: its range read by position, the offset it shares
# with the caller left where it was.
cp "$dir/old" "$dir/out"
{ "${CTR[@]}" -K $key256 -iv $iv -out "$dir/out" --offset 4099 --length 12290 2>"$dir/err"; cat >"$dir/rest"; } <"$dir/in"
cmp -s "$dir/out" "$dir/want" || fail "a range of standard input: $(cat "$dir/err")"
cmp -s "$dir/rest" "$dir/in" || fail "a range of standard input moved its offset"

[ $status -eq 0 ] && echo "ctr_file_range_test: ${#cuts[@]} cuts x 3 key sizes x 2 counters as separate processes, as openssl enc; errors as documented (seed $seed)"
exit $status
