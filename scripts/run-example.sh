#!/usr/bin/env bash
# Builds the library and runs the examples: on a GPU with the cuda build
# (Debian's CUDA 11.8, installed if missing) when a GPU can be used,
# otherwise on the emulated device with the host build.
#   scripts/run-example.sh [MiB]
# ctr_roundtrip encrypts MiB on the device and checks the result; then
# ctr_file encrypts a file of MiB (at most 256) of random bytes in pieces
# through the device, decrypts it again, and compares the round trip (and,
# where the openssl command is installed, the ciphertext with openssl enc's).
# It installs only what the example needs (install-deps.sh --example) and
# builds without tests and benchmarks, in build/example-<preset>, apart from
# build/<preset> that scripts/test.sh uses.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=host
cuda=()
if command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi -L >/dev/null 2>&1; then
  preset=cuda
  cuda=(--cuda)
  echo "GPU found: using the cuda build"
else
  echo "no usable GPU: using the host build (emulated device)"
fi
scripts/install-deps.sh --example "${cuda[@]}"
dir=build/example-$preset
cmake --preset "$preset" -B "$dir" -DORNITH_BUILD_TESTS=OFF -DORNITH_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target ctr_roundtrip ctr_file
"$dir"/examples/ctr_roundtrip "$@"

mib=${1:-256}
case $mib in *[!0-9]*) exit 0 ;; esac  # --help
mib=$((mib < 256 ? mib : 256))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4
iv=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff
echo
echo "ctr_file: a file of $mib MiB, through the device in pieces"
head -c $((mib << 20)) /dev/urandom >"$work/plain"
"$dir"/tools/ctr_file/ctr_file -K $key -iv $iv -in "$work/plain" -out "$work/cipher"
"$dir"/tools/ctr_file/ctr_file -d -K $key -iv $iv -in "$work/cipher" -out "$work/back"
cmp "$work/plain" "$work/back" && echo "decrypted file equals the original: yes"
if command -v openssl >/dev/null; then
  openssl enc -aes-256-ctr -K $key -iv $iv -in "$work/plain" | cmp - "$work/cipher" &&
    echo "ciphertext equals openssl enc -aes-256-ctr's: yes"
fi
