#!/bin/sh
# one_process.sh PROGRAM [ARGS...]: runs every case of a GoogleTest program
# in one process, as one CTest test. Exits as the program did when it
# failed (a case failed, or it crashed or a sanitizer stopped it), 77
# (skipped) when it passed but skipped a case, so that a skip is never
# counted as a pass, and 0 when every case ran and passed.
out=$("$@" 2>&1)
rc=$?
printf '%s\n' "$out"
[ "$rc" -eq 0 ] || exit "$rc"
case $out in
*"[  SKIPPED ]"*) exit 77 ;;
esac
exit 0
