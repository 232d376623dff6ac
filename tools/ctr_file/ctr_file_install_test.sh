#!/bin/sh
# cmake --install puts ctr_file into <prefix>/bin, and the installed tool
# runs from there with an empty environment (no LD_LIBRARY_PATH), its
# library search path checked (check_runpaths.py), and encrypts as
# openssl enc where a device runs it.
#   ctr_file_install_test.sh CMAKE BUILD_DIR SOURCE_DIR
cmake=$1 build=$2 src=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
"$cmake" --install "$build" --prefix "$tmp/prefix" >"$tmp/log" 2>&1 || fail "cmake --install: $(cat "$tmp/log")"
tool=$tmp/prefix/bin/ctr_file
[ -f "$tool" ] && [ -x "$tool" ] || fail "no executable bin/ctr_file in the install: $(ls -R "$tmp/prefix")"
python3 "$src/tests/python/check_runpaths.py" "$tool" || fail "its library search path"
env -i "$tool" --help >"$tmp/help" 2>&1 || fail "the installed ctr_file --help: $(cat "$tmp/help")"
grep -q "openssl enc" "$tmp/help" || fail "the installed ctr_file's help: $(cat "$tmp/help")"
key=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4
iv=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff
head -c 100001 /dev/urandom >"$tmp/in"
if env -i "$tool" -K $key -iv $iv -in "$tmp/in" -out "$tmp/out" 2>"$tmp/err"; then
  if command -v openssl >/dev/null; then
    openssl enc -aes-256-ctr -K $key -iv $iv -in "$tmp/in" | cmp -s - "$tmp/out" ||
      fail "the installed ctr_file's output differs from openssl enc's"
  fi
  echo "ctr_file_install_test: bin/ctr_file installed, runs from the install as openssl enc"
elif grep -q "^ctr_file: no CUDA device" "$tmp/err"; then
  echo "ctr_file_install_test: bin/ctr_file installed and runs from the install (no device to encrypt on: $(cat "$tmp/err"))"
else
  fail "the installed ctr_file: $(cat "$tmp/err")"
fi
