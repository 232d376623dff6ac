#!/bin/sh
# ctr_file_model_test.sh <ctr_file> [OPTION...]: ctr_file (with OPTIONs,
# e.g. --kernel tables) with pieces of 128 blocks
# (--device-memory 6K) on a file of two pieces and 21 bytes, for each key
# size, with a counter that wraps past 2^128 in the second piece; each
# output compared with openssl enc's. Run by run_model.sh on the model.
# The pieces overlap on the pipeline's streams, as on a GPU.
exe=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
iv=ffffffffffffffffffffffffffffff70
head -c $((2 * 2048 + 21)) /dev/urandom >"$dir/in"
status=0
for key in 2b7e151628aed2a6abf7158809cf4f3c \
           8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b \
           603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4; do
  bits=$((${#key} * 4))
  "$exe" -K $key -iv $iv -in "$dir/in" -out "$dir/ours" --device-memory 6K "$@" ||
    { echo "ctr_file failed with a $bits-bit key"; status=1; continue; }
  openssl enc -aes-$bits-ctr -K $key -iv $iv -in "$dir/in" -out "$dir/theirs"
  if cmp -s "$dir/ours" "$dir/theirs"; then echo "result: $bits bits as openssl enc"
  else echo "result: $bits bits differs from openssl enc"; status=1
  fi
done
[ $status -eq 0 ] && echo "ctr_file_model_test: passed, 3 key sizes as openssl enc"
exit $status
