# test_common.sh, sourced by ctr_file's test scripts (POSIX sh): skips (77)
# without the openssl command; gives $dir, a scratch directory removed at
# exit, $status and fail, the keys of each size and a counter block, and
# probe, which skips where no device runs ctr_file.

command -v openssl >/dev/null || { echo "SKIPPED: no openssl command"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

key128=2b7e151628aed2a6abf7158809cf4f3c
key192=8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b
key256=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4
iv=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff

# probe COMMAND...: runs ctr_file's COMMAND (its key, counter and options)
# on one byte; exits 77 when it says there is no device, or the extra
# pattern $skip_also matches its message; fails on any other error.
probe() {
  head -c 1 /dev/urandom >"$dir/probe.in"
  if ! "$@" -in "$dir/probe.in" -out "$dir/probe.out" 2>"$dir/probe.err"; then
    if grep -q -e "^ctr_file: no CUDA device" ${skip_also:+-e "$skip_also"} "$dir/probe.err"; then
      echo "SKIPPED: $(cat "$dir/probe.err")"
      exit 77
    fi
    fail "first run: $(cat "$dir/probe.err")"
  fi
}
