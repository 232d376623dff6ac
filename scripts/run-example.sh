#!/usr/bin/env bash
# Builds the library and runs the example: on a GPU with the cuda build
# (Debian's CUDA 11.8, installed if missing) when a GPU can be used,
# otherwise on the emulated device with the host build.
#   scripts/run-example.sh [MiB]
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
cmake --build "$dir" -j "$(nproc)" --target ctr_roundtrip
"$dir"/examples/ctr_roundtrip "$@"
