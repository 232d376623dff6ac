#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, if any is missing.
#   scripts/install-deps.sh [--cuda] [package...]
# --cuda adds Debian's CUDA 11.8 toolkit (nvidia-cuda-toolkit, about 1.5 GB
# to download and 5 GB on disk), its host compiler g++-11, and pip, through
# which the device cost report fetches CUDA 13's disassembler.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(cmake make g++ python3 pkg-config libssl-dev libgtest-dev libbenchmark-dev)
cuda=0
for a in "$@"; do
  if [ "$a" = --cuda ]; then cuda=1; else packages+=("$a"); fi
done
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
install() {
  echo "installing: $*"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "$@"
}

mapfile -t todo < <(missing "${packages[@]}")
((${#todo[@]} == 0)) || install "${todo[@]}"

if ((cuda)); then
  mapfile -t todo < <(missing nvidia-cuda-toolkit g++-11 python3-pip)
  if ((${#todo[@]})); then
    # The toolkit is in Debian's non-free component, and the driver library
    # it depends on (libcuda1) needs nvidia-support from contrib: both are
    # added to the machine's own Debian entries.
    $sudo_cmd python3 scripts/debian-components.py contrib non-free
    install "${todo[@]}"
  fi
fi
