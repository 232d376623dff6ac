#!/bin/sh
# device-tools.sh DIR: installs CUDA 13's nvdisasm and cuobjdump from PyPI
# into DIR (pip install --target) unless they are there already, and prints
# the directory that holds the two programs. CUDA 13's toolkit under
# /usr/local/cuda ships neither; device_cost.py needs them to read machine
# code that CUDA 13's ptxas made. Exits non-zero if pip fails or the
# programs are not where the packages put them.
# Needs python3 with pip (Debian: python3-pip; $PYTHON picks another
# interpreter) and network access to PyPI.
set -eu

NVDISASM_VERSION=13.5.76
CUOBJDUMP_VERSION=13.5.37

dir=${1:?usage: device-tools.sh DIR}
bin="$dir/nvidia/cu13/bin"
if [ ! -x "$bin/nvdisasm" ] || [ ! -x "$bin/cuobjdump" ] ||
   [ "$(cat "$dir/.versions" 2>/dev/null)" != "$NVDISASM_VERSION $CUOBJDUMP_VERSION" ]; then
  "${PYTHON:-python3}" -m pip install --quiet --disable-pip-version-check \
    --root-user-action=ignore --upgrade --target "$dir" \
    "nvidia-cuda-nvdisasm==$NVDISASM_VERSION" \
    "nvidia-cuda-cuobjdump==$CUOBJDUMP_VERSION" >&2
  echo "$NVDISASM_VERSION $CUOBJDUMP_VERSION" > "$dir/.versions"
fi
for tool in nvdisasm cuobjdump; do
  if [ ! -x "$bin/$tool" ]; then
    found=$(find "$dir" -type f -name "$tool" | head -n 1)
    echo "device-tools.sh: $tool not found in $bin${found:+ (found $found)}" >&2
    exit 1
  fi
done
echo "$bin"
