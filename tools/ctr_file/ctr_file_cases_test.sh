#!/usr/bin/env bash
# ctr_file's outputs, keys, signals and descriptors, case by case beside
# `openssl enc -aes-128-ctr`: each case runs with both tools in a fresh
# directory and prints what it saw. ctr_file must see the expected; where
# the row says "=", openssl must see the same (the case models openssl's
# behaviour), otherwise the row says how and why openssl differs.
#   ctr_file_cases_test.sh <ctr_file> host|cuda
# As root the cases run in a private mount namespace with a /dev and a
# working directory of their own, so device nodes can be made and nothing
# a case does reaches the system's /dev; cases that need root, or a tool
# that is missing, are skipped with the reason. Exits 77 (skipped) where
# no device can run ctr_file.
set -u
exe=$(readlink -f "$1") device=$2
command -v openssl >/dev/null || { echo "SKIPPED: no openssl command"; exit 77; }

# As root: into a private mount namespace (see setup_namespace).
if [ "$(id -u)" = 0 ] && [ -z "${CTR_FILE_CASES_NAMESPACE:-}" ] &&
   unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private env CTR_FILE_CASES_NAMESPACE=1 bash "$0" "$@"
fi

K=2b7e151628aed2a6abf7158809cf4f3c
IV=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff
# Small pieces: the cases are about files, and sanitizer builds are slow.
CTR=("$exe" --device-memory 1)
OURS=("${CTR[@]}" -K $K -iv $IV)
THEIRS=(openssl enc -aes-128-ctr -K $K -iv $IV)
root=$(mktemp -d)
private=no
cleanup() {
  cd /
  [ $private = yes ] && umount "$root"
  rm -rf "$root"
}
trap cleanup EXIT
ulimit -c 0
umask 022
me=$(id -un):$(id -gn)
status=0 rows=0 skips=0
fail() { echo "FAIL: $*"; status=1; }
skip() { echo "SKIPPED: $1: $2"; skips=$((skips + 1)); }

# setup_namespace: a tmpfs /dev with the nodes programs need, and a tmpfs
# for the cases (the system's /tmp may forbid device nodes).
setup_namespace() {
  local nodes n
  nodes=$(for n in /dev/nvidia*; do [ -c "$n" ] && stat -c '%n %t %T' "$n"; done)
  mount -t tmpfs -o mode=755 ctr-file-dev /dev || return 1
  for n in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
    set -- $n
    mknod -m 666 /dev/$1 c $2 $3 || return 1
  done
  while read -r n major minor; do
    [ -n "$n" ] && mknod -m 666 "$n" c $((0x$major)) $((0x$minor))
  done <<<"$nodes"
  mkdir /dev/shm && mount -t tmpfs ctr-file-shm /dev/shm || return 1
  dev_links
  mount -t tmpfs ctr-file-cases "$root" || return 1
  private=yes
}
# dev_links (re)makes /dev's descriptor links, which a case may break.
dev_links() {
  rm -rf /dev/fd /dev/stdin /dev/stdout /dev/stderr
  ln -s /proc/self/fd /dev/fd && ln -s /proc/self/fd/0 /dev/stdin &&
    ln -s /proc/self/fd/1 /dev/stdout && ln -s /proc/self/fd/2 /dev/stderr
}
if [ -n "${CTR_FILE_CASES_NAMESPACE:-}" ]; then
  setup_namespace || { echo "FAIL: cannot set up the private mount namespace"; exit 1; }
fi

head -c 100003 /dev/urandom >"$root/data"
"${THEIRS[@]}" -in "$root/data" -out "$root/ref"
printf 'old\n' >"$root/old"

# The device there at all?
if ! "${OURS[@]}" -in "$root/old" -out "$root/probe" 2>"$root/err"; then
  if grep -q "no CUDA device" "$root/err"; then echo "SKIPPED: $(cat "$root/err")"; exit 77; fi
  fail "first run: $(cat "$root/err")"
fi

# ---- observations -------------------------------------------------------------

# what FILE: its contents as a word: enc (data encrypted), data, old,
# empty, missing or other.
what() {
  if [ ! -e "$1" ]; then echo missing
  elif cmp -s "$1" "$root/ref"; then echo enc
  elif cmp -s "$1" "$root/data"; then echo data
  elif cmp -s "$1" "$root/old"; then echo old
  elif [ ! -s "$1" ]; then echo empty
  else echo other
  fi
}
# kind PATH: link, fifo, chardev, socket, file, dir or missing.
kind() {
  if [ -L "$1" ]; then echo link
  elif [ -p "$1" ]; then echo fifo
  elif [ -c "$1" ]; then echo chardev
  elif [ -S "$1" ]; then echo socket
  elif [ -f "$1" ]; then echo file
  elif [ -d "$1" ]; then echo dir
  else echo missing
  fi
}
meta() { stat -c '%a %U:%G' "$1"; }
# left: the temporary files left in the case's directory.
left() { ls -A | grep -c -e 'partial' -e '^\.ctr_file-'; }

# fresh: a new, empty working directory for a case.
fresh() {
  w=$(mktemp -d "$root/case.XXXXXX")
  cd "$w" || exit 1
  [ $private = yes ] && dev_links
}

# row NAME EXPECTED OPENSSL FUNCTION [ARGS]: FUNCTION TOOL [ARGS] with
# TOOL each of OURS and THEIRS; ours must print EXPECTED; OPENSSL is "=" when
# openssl must print the same, else how it differs.
row() {
  local name=$1 want=$2 note=$3 fn=$4 got their
  shift 4
  fresh; got=$("$fn" OURS "$@" 2>"$w/stderr")
  fresh; their=$("$fn" THEIRS "$@" 2>"$w/stderr")
  rows=$((rows + 1))
  [ "$got" = "$want" ] || fail "$name: ctr_file: '$got', expected '$want'"
  if [ "$note" = "=" ]; then
    [ "$their" = "$want" ] || fail "$name: openssl: '$their', the case expects '$want'"
    note="the same"
  fi
  printf '  %-34s %-36s openssl: %s (%s)\n' "$name" "$got" "$their" "$note"
}

# ---- outputs ------------------------------------------------------------------
echo "outputs:"

o_new() { local -n t=$1; "${t[@]}" -in "$root/data" -out out; echo "rc=$? $(kind out) $(what out) $(meta out) left=$(left)"; }
row "new file, umask 022" "rc=0 file enc 644 $me left=0" = o_new
o_new077() { umask 077; o_new "$1"; }
row "new file, umask 077" "rc=0 file enc 600 $me left=0" = o_new077

o_private() {
  local -n t=$1; cp "$root/old" out; chmod 600 out
  "${t[@]}" -in "$root/data" -out out; echo "rc=$? $(what out) $(meta out) left=$(left)"
}
row "existing 0600 file" "rc=0 enc 600 $me left=0" = o_private

o_other_owner() {
  local -n t=$1; cp "$root/old" out; chown nobody:nogroup out; chmod 640 out
  "${t[@]}" -in "$root/data" -out out; echo "rc=$? $(what out) $(meta out)"
}
o_setgid_dir() {
  local -n t=$1; mkdir d; chgrp nogroup d; chmod 2775 d
  "${t[@]}" -in "$root/data" -out d/out; echo "rc=$? $(what d/out) $(meta d/out)"
}
if [ "$(id -u)" = 0 ] && getent group nogroup >/dev/null; then
  row "existing nobody:nogroup 0640" "rc=0 enc 640 nobody:nogroup" = o_other_owner
  row "new file in a setgid directory" "rc=0 enc 644 root:nogroup" = o_setgid_dir
else
  skip "existing nobody:nogroup 0640, setgid directory" "need root and the group nogroup"
fi

o_symlink() {
  local -n t=$1; cp "$root/old" target; ln -s target out
  "${t[@]}" -in "$root/data" -out out; echo "rc=$? out:$(kind out) target:$(what target)"
}
row "symlink to a file" "rc=0 out:link target:enc" = o_symlink
o_dangling() {
  local -n t=$1; ln -s target out
  "${t[@]}" -in "$root/data" -out out; echo "rc=$? out:$(kind out) target:$(what target)"
}
row "dangling symlink" "rc=0 out:link target:enc" = o_dangling
o_chain() {
  local -n t=$1; mkdir sub; cp "$root/old" final; ln -s sub/mid out; ln -s ../final sub/mid
  "${t[@]}" -in "$root/data" -out out; echo "rc=$? out:$(kind out) mid:$(kind sub/mid) final:$(what final)"
}
row "relative symlink chain" "rc=0 out:link mid:link final:enc" = o_chain
o_loop() {
  local -n t=$1; ln -s a b; ln -s b a
  "${t[@]}" -in "$root/data" -out a; echo "rc=$? a:$(kind a) b:$(kind b)"
}
row "symlink loop" "rc=1 a:link b:link" = o_loop

o_hardlink() {
  local -n t=$1; cp "$root/old" a; ln a out
  "${t[@]}" -in "$root/data" -out out; echo "rc=$? out:$(what out) other:$(what a) links:$(stat -c %h a)"
}
row "hard-linked file" "rc=0 out:enc other:old links:1" \
  "written in place through both names; ctr_file replaces the file atomically, which splits the link (its --help says so)" o_hardlink

o_fifo() {
  local -n t=$1; mkfifo out; cat out >got & local reader=$!
  "${t[@]}" -in "$root/data" -out out; local rc=$?
  [ -p out ] || kill $reader  # a replaced FIFO: its reader waits for ever
  wait $reader
  echo "rc=$rc out:$(kind out) reader:$(what got)"
}
row "FIFO" "rc=0 out:fifo reader:enc" = o_fifo

o_device() {
  local -n t=$1; local node=/dev/null
  if [ $private = yes ]; then mknod -m 666 null c 1 3; node=$w/null; fi
  "${t[@]}" -in "$root/data" -out $node; echo "rc=$? $(kind $node) left=$(ls -A "$(dirname $node)" | grep -c partial)"
}
row "character device (null)" "rc=0 chardev left=0" = o_device

o_socket() {
  local -n t=$1
  python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind("sock.tmp"); s.listen(1); os.rename("sock.tmp", "sock")
c, _ = s.accept()
with open("got", "wb") as f:
    while True:
        b = c.recv(65536)
        if not b: break
        f.write(b)
' & local listener=$!
  while [ ! -S sock ] && kill -0 $listener 2>/dev/null; do sleep 0.05; done
  "${t[@]}" -in "$root/data" -out sock; local rc=$?
  # Not connected to (or the socket replaced): the listener waits for ever.
  { [ $rc -eq 0 ] && [ -S sock ]; } || kill $listener 2>/dev/null
  wait $listener
  echo "rc=$rc sock:$(kind sock) listener:$(what got)"
}
if command -v python3 >/dev/null; then
  row "socket file" "rc=0 sock:socket listener:enc" \
    "open(2) of a socket fails (ENXIO); ctr_file connects to it" o_socket
else
  skip "socket file" "no python3 for the listener"
fi

o_stdout() { local -n t=$1; "${t[@]}" -in "$root/data" -out /dev/stdout >got; echo "rc=$? got:$(what got) $(kind /dev/stdout)"; }
row "/dev/stdout to a file" "rc=0 got:enc link" = o_stdout
o_stdout_append() {
  local -n t=$1; cp "$root/old" got
  "${t[@]}" -in "$root/data" -out /dev/stdout >>got
  local rc=$?
  cat "$root/old" "$root/ref" >want
  echo "rc=$rc got:$(cmp -s got want && echo old+enc || what got)"
}
row "/dev/stdout appending (>>)" "rc=0 got:old+enc" \
  "reopens the file, truncating it; ctr_file writes to its descriptor as the shell opened it" o_stdout_append
o_proc_fd() { local -n t=$1; "${t[@]}" -in "$root/data" -out /proc/self/fd/1 | cat >got; echo "rc=${PIPESTATUS[0]} got:$(what got)"; }
row "/proc/self/fd/1, a pipe" "rc=0 got:enc" = o_proc_fd
o_dev_fd() { local -n t=$1; "${t[@]}" -in "$root/data" -out /dev/fd/3 3>got; echo "rc=$? got:$(what got)"; }
row "/dev/fd/3, a file" "rc=0 got:enc" = o_dev_fd
o_substitution() {
  local -n t=$1; "${t[@]}" -in "$root/data" -out >(cat >got); local rc=$?; wait $!
  echo "rc=$rc got:$(what got)"
}
row "process substitution >(...)" "rc=0 got:enc" = o_substitution

o_same() { local -n t=$1; cp "$root/data" f; "${t[@]}" -in f -out f; echo "rc=$? f:$(what f)"; }
row "output is the input" "rc=0 f:enc" "truncates its input before reading it" o_same
o_same_link() { local -n t=$1; cp "$root/data" f; ln -s f l; "${t[@]}" -in f -out l; echo "rc=$? f:$(what f) l:$(kind l)"; }
row "output is the input, via symlink" "rc=0 f:enc l:link" "truncates its input before reading it" o_same_link
o_same_fd() { local -n t=$1; cp "$root/data" f; "${t[@]}" -in f -out /dev/fd/3 3<>f; echo "rc=$? f:$(what f)"; }
row "output is the input, via <>" "rc=0 f:enc" "reopens it truncated before reading it" o_same_fd
o_same_hardlink() { local -n t=$1; cp "$root/data" f; ln f g; "${t[@]}" -in f -out g; echo "rc=$? g:$(what g) f:$(what f)"; }
row "output is the input, hard-linked" "rc=0 g:enc f:data" "truncates its input before reading it" o_same_hardlink

o_long() { local -n t=$1; local n; n=$(printf "%${2}s" | tr ' ' n); "${t[@]}" -in "$root/data" -out "$n"; echo "rc=$? $(what "$n") left=$(left)"; }
row "name of 250 characters" "rc=0 enc left=0" = o_long 250
row "name of 255 characters" "rc=0 enc left=0" = o_long 255
o_readonly() { local -n t=$1; cp "$root/old" out; chmod 444 out; "${t[@]}" -in "$root/data" -out out; echo "rc=$? $(what out) $(meta out)"; }
if [ "$(id -u)" = 0 ]; then
  row "existing read-only file, as root" "rc=0 enc 444 $me" = o_readonly
else
  row "existing read-only file" "rc=1 old 444 $me" = o_readonly
fi
o_dir() { local -n t=$1; mkdir out; "${t[@]}" -in "$root/data" -out out; echo "rc=$? $(kind out) left=$(left)"; }
row "a directory" "rc=1 dir left=0" = o_dir
o_nodir() { local -n t=$1; "${t[@]}" -in "$root/data" -out no/such/out; echo "rc=$? $(kind no)"; }
row "in a missing directory" "rc=1 missing" = o_nodir

o_busy() {
  local -n t=$1; cp "$root/old" out; cp "$root/old" over; mount --bind over out
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -e trace=close -o trace "${t[@]}" -in "$root/data" -out out; local rc=$?
  umount out
  echo "rc=$rc out:$(what out) left=$(left) double-close:$(grep -c 'EBADF' trace)"
}
if [ $private = yes ] && command -v strace >/dev/null; then
  row "rename refused (a mount point)" "rc=1 out:old left=0 double-close:0" \
    "writes in place, through the mount" o_busy
else
  skip "rename refused (a mount point)" "needs root in a private mount namespace and strace"
fi

o_full() {
  local -n t=$1; mkdir small; mount -t tmpfs -o size=64k ctr-file-full small || { echo "no tmpfs"; return; }
  cp "$root/old" small/out
  "${t[@]}" -in "$root/data" -out small/out; local rc=$?
  local result="rc=$rc out:$(what small/out) left=$(cd small && left)"
  umount small; echo "$result"
}
# As another user: a file it owns in its directory, whose group it is not in.
o_foreign_group() {
  local -n t=$1; chmod 777 .; cp "$root/old" out; chown nobody:root out; chmod 660 out
  setpriv --reuid=nobody --regid=nogroup --clear-groups "${t[@]}" -in "$root/data" -out out
  echo "rc=$? $(what out) $(meta out)"
}
if [ $private = yes ]; then
  row "a full file system" "rc=1 out:old left=0" "leaves a truncated file" o_full
else
  skip "a full file system" "needs root in a private mount namespace"
fi
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null || ! getent group nogroup >/dev/null; then
  skip "as nobody, a group it is not in" "needs root, setpriv and the group nogroup"
elif ! setpriv --reuid=nobody --regid=nogroup --clear-groups "$exe" --help >/dev/null 2>&1; then
  # A build in a directory closed to other users (root's home, say).
  skip "as nobody, a group it is not in" "nobody cannot run $exe"
else
  row "as nobody, a group it is not in" "rc=0 enc 600 nobody:nogroup" \
    "writes in place, keeping the group; a new file cannot have it, and the group's access goes to no one" \
    o_foreign_group
fi

# ---- durability and process state -------------------------------------------
# (LeakSanitizer cannot run under strace: a sanitizer build runs without it.)
echo "system calls:"
o_calls() {
  local -n t=$1
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -e trace=umask,rename,renameat,renameat2,fsync,fdatasync -o trace "${t[@]}" -in "$root/data" -out out
  echo "rc=$? umask:$(grep -c 'umask(' trace) dir-synced:$(sed -n '/rename/,$p' trace | grep -c 'fsync(')"
}
if command -v strace >/dev/null; then
  row "umask, directory synced" "rc=0 umask:0 dir-synced:1" "writes in place: no rename" o_calls
else
  skip "umask, directory synced" "no strace"
fi

# ---- keys ---------------------------------------------------------------------
echo "keys (openssl enc takes -K as hex only; ctr_file's output is compared with its):"
k_case() {
  # k_case TOOL SETUP KEY-ARG [IV-ARG]: SETUP's shell code, then a run.
  local -n t=$1
  [ "$1" = THEIRS ] && { echo "n/a"; return; }
  eval "$2"
  "${CTR[@]}" -K "$3" -iv "${4:-$IV}" -in "$root/data" -out out; echo "rc=$? $(what out)"
}
row "file:PATH, newline" "rc=0 enc" "n/a" k_case "echo $K >kf" file:kf
row "file:PATH, CRLF and more lines" "rc=0 enc" "n/a" k_case "printf '$K\r\nrest\n' >kf" file:kf
row "file:PATH, no newline" "rc=0 enc" "n/a" k_case "printf $K >kf" file:kf
row "env:VAR" "rc=0 enc" "n/a" k_case "export KEYVAR=$K" env:KEYVAR
row "fd:N" "rc=0 enc" "n/a" k_case "exec 4<<<$K" fd:4
row "-iv file: and env:" "rc=0 enc" "n/a" k_case "echo $IV >ivf; export KEYVAR=$K" env:KEYVAR file:ivf
row "file: missing" "rc=1 missing" "n/a" k_case "" file:nothere
row "env: not set" "rc=1 missing" "n/a" k_case "unset NOTSET" env:NOTSET
row "fd: not open" "rc=1 missing" "n/a" k_case "" fd:99
row "fd: not a number" "rc=2 missing" "n/a" k_case "" fd:x
row "file: not hex" "rc=2 missing" "n/a" k_case "echo zz$K >kf" file:kf
row "file: short key" "rc=2 missing" "n/a" k_case "echo ${K%??} >kf" file:kf
k_stdin() {
  local -n t=$1
  [ "$1" = THEIRS ] && { echo "n/a"; return; }
  { echo $K; cat "$root/data"; } | "${CTR[@]}" -K fd:0 -iv $IV -out out; echo "rc=$? $(what out)"
}
row "fd:0, the data after the key line" "rc=0 enc" "n/a" k_stdin

# slow TOOL ARGS...: starts TOOL reading the FIFO "in", holds it open on
# descriptor 7 with a first part of the data written, and waits until the
# tool has its output open: $pid is the tool. Every signal is at its
# default in the tool (a script's background job starts with SIGINT and
# SIGQUIT ignored).
# opened_output PID: whether PID runs the tool itself (no longer the shell
# or env that starts it, whose signal handling is not the tool's) and has a
# file of the case's directory open beyond its standard descriptors (row
# sends standard error there) and the input FIFO.
opened_output() {
  local exe fd target
  exe=$(readlink /proc/$1/exe) || return 1
  [ "$exe" != "$(readlink /proc/$$/exe)" ] && [ "${exe##*/}" != env ] || return 1
  for fd in /proc/$1/fd/*; do
    [ "${fd##*/}" -ge 3 ] 2>/dev/null || continue
    target=$(readlink "$fd") || continue
    case $target in "$w/in") ;; "$w/"*) return 0 ;; esac
  done
  return 1
}
slow() {
  local -n t=$1; shift
  mkfifo in
  env --default-signal "${t[@]}" -in in "$@" & pid=$!
  exec 7>in
  head -c 100 "$root/data" >&7
  local i=0
  while ! opened_output $pid; do
    i=$((i + 1)); [ $i -lt 600 ] || { echo "never opened its output"; return 1; }
    sleep 0.05
  done
}
# finish: the rest of the data, the end of it, and the tool's status.
finish() { tail -c +101 "$root/data" >&7 2>/dev/null; exec 7>&-; wait $pid; }
k_argv() {
  slow "$1" -out out || return
  local shown; shown=$(tr '\0' ' ' </proc/$pid/cmdline | grep -c $K)
  finish; echo "rc=$? $(what out) key-in-argv:$shown"
}
row "hex key blanked from argv" "rc=0 enc key-in-argv:0" = k_argv

# ---- arguments ----------------------------------------------------------------
echo "arguments (openssl enc has no --device-memory: ctr_file's units are powers of 1024):"
# a_size TOOL SIZE: the piece size its run reports, or why SIZE is refused.
a_size() {
  local -n t=$1
  [ "$1" = THEIRS ] && { echo "n/a"; return; }
  "${t[@]}" -in "$root/data" -out out --device-memory "$2" 2>err
  local rc=$? why
  case $(cat err) in
    *"the unit is K, M, G, KiB, MiB or GiB"*) why=unit ;;
    *"not a whole number"*) why=number ;;
    *"at least 1"*) why=zero ;;
    *"too large"*) why=large ;;
    *) why=$(sed -n 's/.* of up to \([0-9]*\) bytes on.*/piece=\1/p' err) ;;
  esac
  echo "rc=$rc $(what out) $why"
}
# 3 pieces: 48 KiB gives 16 KiB each, 2 MiB whole blocks of a third, 1 GiB
# the largest piece, 64 MiB; a plain number is MiB.
for size in 48k 48K 48KiB; do row "--device-memory $size" "rc=0 enc piece=16384" "n/a" a_size $size; done
for size in 2m 2M 2MiB; do row "--device-memory $size" "rc=0 enc piece=699040" "n/a" a_size $size; done
for size in 1g 1G 1GiB; do row "--device-memory $size" "rc=0 enc piece=67108864" "n/a" a_size $size; done
row "--device-memory 5 (MiB)" "rc=0 enc piece=1747616" "n/a" a_size 5
for size in 1KB 1kB 1Ki 1kib 1.5m 1T "4 K"; do
  row "--device-memory '$size'" "rc=2 missing unit" "n/a" a_size "$size"
done
for size in "" m -1; do row "--device-memory '$size'" "rc=2 missing number" "n/a" a_size "$size"; done
row "--device-memory 0k" "rc=2 missing zero" "n/a" a_size 0k
for size in 17179869184G 18014398509481984K 99999999999999999999; do
  row "--device-memory $size" "rc=2 missing large" "n/a" a_size $size
done

a_end() { local -n t=$1; "${t[@]}" -in "$root/data" -out out -- 2>err; echo "rc=$? $(what out)"; }
row "-- ends the options" "rc=0 enc" = a_end
a_operand() { local -n t=$1; "${t[@]}" -in "$root/data" -out out -- -d 2>err; echo "rc=$? $(what out)"; }
row "an operand after --" "rc=2 missing" "exits 1, as for any usage error" a_operand
# a_empty TOOL OPTION: an empty name given to -in or -out.
a_empty() {
  local -n t=$1; local in=$root/data out=out
  if [ "$2" = -in ]; then in=""; else out=""; fi
  "${t[@]}" -in "$in" -out "$out" 2>err
  echo "rc=$? $(grep -o "No such file or directory" err | head -n 1) left=$(left)"
}
row "-out ''" "rc=1 No such file or directory left=0" = a_empty -out
row "-in ''" "rc=1 No such file or directory left=0" = a_empty -in
# Standard input a regular file of which 3 bytes were read: -in /dev/stdin
# is read on from there, as -in - is (so fd:0 can give the key line first).
tail -c +4 "$root/data" | "${THEIRS[@]}" -out "$root/ref-rest"
a_stdin_rest() {
  local -n t=$1
  { dd bs=3 count=1 of=/dev/null status=none; "${t[@]}" -in /dev/stdin -out out; } <"$root/data"
  echo "rc=$? $(cmp -s out "$root/ref-rest" && echo rest || what out)"
}
row "-in /dev/stdin, 3 bytes read before" "rc=0 rest" \
  "reopens it, from the start; ctr_file reads on, as from -in - (its --help says why)" a_stdin_rest
a_key_then_data() {
  local -n t=$1
  [ "$1" = THEIRS ] && { echo "n/a"; return; }
  { echo $K; cat "$root/data"; } >kd
  "${CTR[@]}" -K fd:0 -iv $IV -in /dev/stdin -out out <kd; echo "rc=$? $(what out)"
}
row "-K fd:0 -in /dev/stdin, a file" "rc=0 enc" "n/a" a_key_then_data

# ---- range mode ---------------------------------------------------------------
echo "range mode (--offset, --length; openssl enc has none):"
RANGE=(--offset 4099 --length 12290)
# range_want FILE: FILE's bytes with RANGE's replaced by the ciphertext's.
range_want() { head -c 4099 "$1"; tail -c +4100 "$root/ref" | head -c 12290; tail -c +16390 "$1"; }
r_closed() {
  local -n t=$1
  [ "$1" = THEIRS ] && { echo "n/a"; return; }
  cp "$root/old" out; truncate -s 100003 out; range_want out >want
  "${t[@]}" -in "$root/data" -out out "${RANGE[@]}" <&- >&- 2>&-; echo "rc=$? $(cmp -s out want && echo range || echo other)"
}
row "all three descriptors closed" "rc=0 range" "n/a" r_closed
r_same() {
  local -n t=$1
  [ "$1" = THEIRS ] && { echo "n/a"; return; }
  cp "$root/data" f; range_want f >want
  "${t[@]}" -in f -out f "${RANGE[@]}"; echo "rc=$? $(cmp -s f want && echo range || echo other)"
}
row "output is the input: in place" "rc=0 range" "n/a" r_same
r_stdin_file() {
  local -n t=$1
  [ "$1" = THEIRS ] && { echo "n/a"; return; }
  truncate -s 100003 out; range_want out >want
  "${t[@]}" -out out "${RANGE[@]}" <"$root/data"; echo "rc=$? $(cmp -s out want && echo range || echo other)"
}
row "standard input a file" "rc=0 range" "n/a" r_stdin_file
r_fsize() {
  local -n t=$1
  [ "$1" = THEIRS ] && { echo "n/a"; return; }
  : >out
  (ulimit -f 16; exec "${t[@]}" -in "$root/data" -out out --offset 0 --length 100003); echo "status=$?"
}
row "a file-size limit (SIGXFSZ)" "status=$((128 + $(kill -l XFSZ)))" "n/a" r_fsize
r_full() {
  local -n t=$1
  [ "$1" = THEIRS ] && { echo "n/a"; return; }
  mkdir small; mount -t tmpfs -o size=64k ctr-file-full small || { echo "no tmpfs"; return; }
  : >small/out
  "${t[@]}" -in "$root/data" -out small/out --offset 0 --length 100003 2>err; local rc=$?
  umount small; echo "rc=$rc $(grep -o "cannot write 'small/out': No space left on device" err)"
}
# r_signal TOOL: SIGTERM while a range of 6 pieces is written (strace
# holds each write after the first for a second): the run ends by it,
# leaving its range begun (partly written, as documented), every other
# byte as it was and nothing beside.
r_signal() {
  local -n t=$1
  [ "$1" = THEIRS ] && { echo "n/a"; return; }
  cp "$root/old" out; truncate -s 100003 out; cp out before
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o /dev/null \
    -e trace=pwrite64 -e inject=pwrite64:delay_enter=1000000:when=2+ \
    "${t[@]}" --device-memory 48k -in "$root/data" -out out --offset 4099 --length 95904 & local tracer=$! pid="" i=0
  # begun: the range's first piece is written (the next write is held).
  begun() { cmp -s -n 1000 <(tail -c +4100 out) <(tail -c +4100 "$root/ref") && echo begun || echo not-begun; }
  while [ "$(begun)" != begun ] && kill -0 $tracer 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 600 ] || { echo "never began its range"; kill $tracer; return 1; }
    sleep 0.05
  done
  pid=$(pgrep -P $tracer)
  [ -n "$pid" ] && kill -TERM $pid; wait $tracer
  local rc=$?
  echo "status=$rc head:$(cmp -s -n 4099 out before && echo kept || echo changed) range:$(begun) $(stat -c %s out) left=$(left)"
}
if command -v strace >/dev/null && command -v pgrep >/dev/null; then
  row "SIGTERM part way" "status=$((128 + $(kill -l TERM))) head:kept range:begun 100003 left=0" "n/a" r_signal
else
  skip "range mode, SIGTERM part way" "needs strace and pgrep"
fi
if [ $private = yes ]; then
  row "a full file system" "rc=1 cannot write 'small/out': No space left on device" "n/a" r_full
else
  skip "range mode, a full file system" "needs root in a private mount namespace"
fi

# ---- signals ------------------------------------------------------------------
echo "signals (an earlier output, a run stopped part way):"
# running PID: PID has not ended (a zombie, not yet waited for, has).
running() {
  local stat
  stat=$(cat /proc/$1/stat 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
s_handled() {
  cp "$root/old" out
  slow "$1" -out out || return
  kill -$2 $pid
  # Seen twice in about ten CI runs and never here: the tool still running
  # a second after the signal, as if it had not arrived. It is sent once
  # more, and said on standard error, so that the case checks what the
  # tool does with the signal and the lost one stays visible.
  local i=0
  while running $pid && [ $i -lt 20 ]; do i=$((i + 1)); sleep 0.05; done
  if running $pid; then
    grep -E '^Sig(Blk|Ign|Cgt|Pnd)' /proc/$pid/status | tr '\n' ' ' | sed "s/^/note: SIG$2 not acted on in 1 s; sent again; /" >&2
    echo >&2
    kill -$2 $pid
  fi
  finish; echo "status=$? out:$(what out) left=$(left)"
}
s_ignored() {
  cp "$root/old" out
  local -n t=$1
  mkfifo in
  (trap '' $2; exec "${t[@]}" -in in -out out) & pid=$!
  exec 7>in
  head -c 100 "$root/data" >&7
  kill -$2 $pid; finish; echo "status=$? out:$(what out) left=$(left)"
}
for sig in HUP INT QUIT TERM PIPE ALRM VTALRM PROF XCPU XFSZ; do
  n=$(kill -l $sig)
  note="truncated the earlier output at start"
  [ $sig = PIPE ] && note="ignores SIGPIPE"
  row "SIG$sig" "status=$((128 + n)) out:old left=0" "$note" s_handled $sig
  row "SIG$sig ignored at start" "status=0 out:enc left=0" = s_ignored $sig
done
s_fsize() {
  local -n t=$1; cp "$root/old" out
  (ulimit -f 16; exec "${t[@]}" -in "$root/data" -out out); echo "status=$? out:$(what out) left=$(left)"
}
row "a file-size limit (SIGXFSZ)" "status=$((128 + $(kill -l XFSZ))) out:old left=0" "leaves a truncated file" s_fsize
s_pipe() { local -n t=$1; "${t[@]}" -in "$root/data" | head -c 1 >/dev/null; echo "status=${PIPESTATUS[0]}"; }
row "reader of standard output gone" "status=$((128 + $(kill -l PIPE)))" \
  "ignores SIGPIPE and fails on EPIPE; ctr_file ends by the signal, as cat does" s_pipe

# ---- descriptors --------------------------------------------------------------
echo "descriptors closed at start:"
d_stdin() { local -n t=$1; "${t[@]}" -out out <&-; echo "rc=$? out:$(what out) left=$(left)"; }
row "standard input, read" "rc=1 out:missing left=0" "exits 0 with an empty output" d_stdin
d_dev_stdin() { local -n t=$1; "${t[@]}" -in /dev/stdin -out out <&-; echo "rc=$? out:$(what out)"; }
row "standard input, as /dev/stdin" "rc=1 out:missing" = d_dev_stdin
d_stdin_file() { local -n t=$1; "${t[@]}" -in "$root/data" -out out <&-; echo "rc=$? out:$(what out)"; }
row "standard input, not read" "rc=0 out:enc" = d_stdin_file
d_stdout() { local -n t=$1; "${t[@]}" -in "$root/data" >&-; echo "rc=$?"; }
row "standard output, written" "rc=1" = d_stdout
d_stderr() { local -n t=$1; "${t[@]}" -out out <"$root/data" 2>&-; echo "rc=$? out:$(what out)"; }
row "standard error, stdin to a file" "rc=0 out:enc" = d_stderr
d_all() { local -n t=$1; "${t[@]}" -in "$root/data" -out out <&- >&- 2>&-; echo "rc=$? out:$(what out) left=$(left)"; }
row "all three, file to file" "rc=0 out:enc left=0" = d_all
# d_held: with all three closed, what descriptors 0 to 2 of a running tool
# are: none of its own files (here: not in the case's directory).
d_held() {
  slow "$1" -out out <&- >&- 2>&- || return
  local fds="" fd
  for fd in 0 1 2; do
    case $(readlink /proc/$pid/fd/$fd) in
      "$w"/*) fds="$fds $fd:own-file" ;;
      *) fds="$fds $fd:other" ;;
    esac
  done
  finish; echo "rc=$?$fds"
}
row "all three, its files kept off them" "rc=0 0:other 1:other 2:other" \
  "its input and output take the lowest free descriptors" d_held
d_key_stdin() {
  local -n t=$1
  [ "$1" = THEIRS ] && { echo "n/a"; return; }
  "${CTR[@]}" -K fd:0 -iv $IV -in "$root/data" -out out <&-; echo "rc=$? out:$(what out)"
}
row "standard input, the key from fd:0" "rc=1 out:missing" "n/a" d_key_stdin

cd /
echo "ctr_file_cases_test: $rows cases, $skips skipped"
[ $skips -eq 0 ] || echo "(skipped cases need what this machine lacks)"
exit $status
