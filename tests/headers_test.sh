#!/usr/bin/env bash
# Compiles every public header alone, as the only include of a translation
# unit, with each compiler: the library's headers as C++11, the emulated
# device's cuda_runtime.h (which needs C++17) as C++17, all with
# -Wall -Wextra -Werror -pedantic.
#   headers_test.sh INCLUDE_DIR EMU_INCLUDE_DIR|- CXX...
# A compiler that is not installed (an empty or missing path) skips the
# test (exit 77), naming it.
set -uo pipefail
include=$1 emu=$2
shift 2
flags=(-Wall -Wextra -Werror -pedantic -fsyntax-only -x c++)
for cxx in "$@"; do
  if [ -z "$cxx" ] || ! command -v "$cxx" >/dev/null; then
    echo "SKIPPED: compiler '$cxx' not installed (scripts/install-deps.sh installs g++ and clang)"
    exit 77
  fi
done
mapfile -t headers < <(cd "$include" && find ornith -name '*.h' | sort)
if ((${#headers[@]} == 0)); then
  echo "FAIL: no headers under $include"
  exit 1
fi
passed=0 failed=0
# compile CXX STD DIR HEADER [DEFINES...]
compile() {
  local cxx=$1 std=$2 dir=$3 header=$4
  shift 4
  if printf '#include <%s>\n' "$header" |
       "$cxx" -std="$std" "${flags[@]}" "$@" -I "$dir" - 2>"$log"; then
    passed=$((passed + 1))
  else
    echo "FAIL: $header alone, $(basename "$cxx") -std=$std"
    cat "$log"
    failed=$((failed + 1))
  fi
}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for cxx in "$@"; do
  for h in "${headers[@]}"; do
    compile "$cxx" c++11 "$include" "$h"
  done
  if [ "$emu" != - ]; then
    compile "$cxx" c++17 "$emu" cuda_runtime.h -DORNITH_EMU_RUNTIME
  fi
done
echo "$passed passed, $failed failed: ${#headers[@]} headers$([ "$emu" != - ] && echo " and the emulated device's cuda_runtime.h"), compilers: $*"
((failed == 0))
