#!/usr/bin/env bash
# Builds the library and runs the example: on a GPU with the cuda build
# (Debian's CUDA 11.8, installed if missing) when a GPU can be used,
# otherwise on the emulated device with the host build.
#   scripts/run-example.sh [MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=host
if command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi -L >/dev/null 2>&1; then
  preset=cuda
  echo "GPU found: using the cuda build"
  scripts/install-deps.sh --cuda
else
  echo "no usable GPU: using the host build (emulated device)"
  scripts/install-deps.sh
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target ctr_roundtrip
build/"$preset"/examples/ctr_roundtrip "$@"
