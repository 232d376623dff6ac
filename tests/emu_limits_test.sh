#!/usr/bin/env bash
# The emulated device under a thread limit (ulimit -u 6) and address-space
# limits (ulimit -v): no C++ exception leaves a runtime call or a device
# thread. emu_limits_probe must end normally (exit 0: every call succeeded
# or gave the runtime's error for exhausted resources), and ctr_file on
# 1 MiB must exit 1 with "GPU failure: <the step>" and leave no file in the
# output's directory. Its three pieces' buffers (384 MiB) and the threads
# that run its kernels (a stack each, one per CPU) need more than -u 6 and
# -v 440000 give on any machine; under -v 520000 they fit where there are
# few CPUs, and there ctr_file must instead give the whole output.
#   emu_limits_test.sh <emu_limits_probe> <ctr_file> sanitized|unsanitized
# RLIMIT_NPROC does not bind root, so as root the limited runs are made as
# the user nobody (setpriv); a limited shell stays the programs' parent, as
# in a session. That user may not reach the build tree (a clone under
# /root), so it runs copies of the two programs and of the libraries they
# load from outside the system's library directories, made in the test's
# temporary directory and found through LD_LIBRARY_PATH. Exits 77 (skipped)
# where neither can be had, or where nobody cannot load the copies.
set -uo pipefail
probe=$1 ctr_file=$2
if [ "${3:-}" = sanitized ]; then
  echo "skipped: a sanitizer's shadow memory does not fit these limits"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir" && mkdir "$dir/out" && chmod 777 "$dir/out"
head -c 1048576 /dev/urandom >"$dir/in" && chmod 644 "$dir/in"
key=000102030405060708090a0b0c0d0e0f iv=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff

as_user=()
if [ "$(id -u)" = 0 ]; then
  command -v setpriv >/dev/null ||
    { echo "skipped: root, and no setpriv to run the limited programs as another user"; exit 77; }
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env LD_LIBRARY_PATH="$dir/lib")
  # The directories of the loader's cache, each as its real path.
  system_dirs=$(ldconfig -p 2>/dev/null | sed -n 's|.* => \(/.*\)/[^/]*$|\1|p' | sort -u | xargs -r readlink -f)
  # copy_for_user PROGRAM: copies PROGRAM into $dir/bin and the libraries it
  # loads from outside system_dirs into $dir/lib, under the names it asks for.
  copy_for_user() {
    local name path
    cp "$1" "$dir/bin/" && chmod 755 "$dir/bin/${1##*/}" || return
    while read -r name path; do
      grep -qxF "$(dirname "$(readlink -f "$path")")" <<<"$system_dirs" && continue
      cp -L "$path" "$dir/lib/$name" && chmod 644 "$dir/lib/$name" || return
    done < <(ldd "$1" | sed -n 's/^[[:space:]]*\([^ ]*\) => \(\/[^ ]*\) (0x.*/\1 \2/p')
  }
  "${as_user[@]}" test -r "$dir/in" ||
    { echo "skipped: the user nobody cannot reach the temporary directory $dir (TMPDIR)"; exit 77; }
  mkdir -m 755 "$dir/bin" "$dir/lib"
  for program in "$probe" "$ctr_file"; do
    missing=$(ldd "$program" | grep 'not found') &&
      { echo "FAIL: $program does not load: $missing"; exit 1; }
    copy_for_user "$program" ||
      { echo "skipped: $program and its libraries could not be copied into $dir"; exit 77; }
    if ! loaded=$("${as_user[@]}" ldd "$dir/bin/${program##*/}" 2>&1) || grep -q 'not found' <<<"$loaded"; then
      echo "skipped: the user nobody cannot load the copy of $program: $loaded"; exit 77
    fi
  done
  probe=$dir/bin/${probe##*/} ctr_file=$dir/bin/${ctr_file##*/}
fi

status=0
# limited LIMIT PROGRAM ARGS...: runs PROGRAM under ulimit LIMIT; sets rc and out.
limited() {
  local limit=$1
  shift
  out=$("${as_user[@]}" bash -c 'ulimit '"$limit"' || exit 99; "$@"; echo "exit $?"' limited "$@" 2>&1)
  rc=$(printf '%s\n' "$out" | sed -n 's/^exit \([0-9]*\)$/\1/p' | tail -n 1)
  [ -n "$rc" ] || rc=killed
}

"$ctr_file" -K "$key" -iv "$iv" -in "$dir/in" -out "$dir/expected" >/dev/null 2>&1 ||
  { echo "FAIL: ctr_file without a limit failed"; exit 1; }
for limit in "-u 6" "-v 440000" "-v 520000"; do
  limited "$limit" "$probe"
  if [ "$rc" = 99 ]; then echo "skipped: ulimit $limit is refused here"; exit 77; fi
  if [ "$rc" != 0 ]; then
    echo "FAIL: emu_limits_probe under ulimit $limit: exit $rc: $out"; status=1
  else
    echo "ulimit $limit: $(printf '%s\n' "$out" | grep '^emu_limits_probe: ')"
  fi
  limited "$limit" "$ctr_file" -K "$key" -iv "$iv" -in "$dir/in" -out "$dir/out/file"
  if [ "$limit" = "-v 520000" ] && [ "$rc" = 0 ] && cmp -s "$dir/out/file" "$dir/expected"; then
    echo "ulimit $limit: ctr_file fits here and gave the whole output"
    rm -f "$dir/out/file"
    continue
  fi
  if [ "$rc" != 1 ]; then
    echo "FAIL: ctr_file under ulimit $limit: exit $rc, expected 1: $out"; status=1
  elif ! printf '%s\n' "$out" | grep -q '^ctr_file: GPU failure: [a-z]'; then
    echo "FAIL: ctr_file under ulimit $limit: no 'GPU failure: <step>': $out"; status=1
  else
    echo "ulimit $limit: $(printf '%s\n' "$out" | grep '^ctr_file: GPU failure')"
  fi
  left=$(ls -A "$dir/out")
  [ -z "$left" ] || { echo "FAIL: ctr_file under ulimit $limit left $left"; status=1; rm -rf "${dir:?}/out/"*; }
done
[ $status -eq 0 ] && echo "emu_limits_test: every limited run as expected"
exit $status
