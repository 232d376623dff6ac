#!/usr/bin/env bash
# Installs what the build and every test use, where it is missing, so that
# configure, build, tests and the device cost report need no network
# afterwards.
#   scripts/install-deps.sh [--example] [--cuda] [--model]
# By default: the compilers and build tools, OpenSSL (and its command line
# tool, the reference of the file example's test), GoogleTest and Google
# Benchmark, liblz4 and libzstd (the PTX harness), clang with its sanitizer
# and libFuzzer runtimes (the fuzzers), pip, and through pip CUDA 13's
# nvdisasm and cuobjdump for the device cost report, at the versions and in
# the place scripts/device-tools.env names (the build finds them there), and
# the Python package's Debian packages and, through pip, its build tools
# (ornith.env's ORNITH_PYTHON_BUILD_PACKAGES).
# They come by default because the cuda-latest preset needs only a toolkit
# in /usr/local/cuda, not --cuda, and its cost report reads CUDA 13 machine
# code; they take about 7 MB.
# --example installs only what building the library and the example needs
# (a build with tests and benchmarks off): example_packages below, no test
# extras and nothing from PyPI.
# --cuda adds Debian's CUDA 11.8 toolkit (nvidia-cuda-toolkit, about 1.5 GB
# to download and 5 GB on disk) and its host compiler g++-11.
# libssl-dev is also upgraded when it is installed but older than the
# newest version the machine's Debian sources offer (security updates
# included): the library embeds its libcrypto.a. The package lists are
# refreshed for that at most once an hour (a stamp in /var/lib/apt/periodic),
# so a run right after another, offline in CI, downloads nothing; a refresh
# that fails only warns.
# --model (implies --cuda) adds the GPU model the model tests run on:
# GPGPU-Sim's build packages, then scripts/gpgpu-sim/install.sh builds it
# once into /opt/ornith-gpgpu-sim (3 to 4 minutes on 2 cores, 70 MB).
set -euo pipefail
cd "$(dirname "$0")/.."
# The library and the example; the default adds the tests' packages.
example_packages=(cmake make g++ libssl-dev)
test_packages=(python3 python3-pip pkg-config libgtest-dev libbenchmark-dev
               liblz4-dev libzstd-dev clang libclang-rt-14-dev openssl
               iproute2 # .ci/run: the loopback of its network namespace
               gcovr # gcovr: the coverage preset's report (a developer tool)
               python3-matplotlib # scripts/performance_summary.py's plot
               # the Python package's build and tests (python.tests)
               python3-dev python3-venv python3-numpy python3-pytest python3-cryptography
               python3-distributed)
cuda_packages=(nvidia-cuda-toolkit g++-11)
model_packages=(bison flex xutils-dev zlib1g-dev libgl-dev patch)
cuda=0
example=0
model=0
for a in "$@"; do
  case $a in
    --cuda) cuda=1 ;;
    --example) example=1 ;;
    --model) model=1 cuda=1 ;;
    *) echo "usage: scripts/install-deps.sh [--example] [--cuda] [--model]" >&2; exit 2 ;;
  esac
done
packages=("${example_packages[@]}")
if ((!example)); then
  packages+=("${test_packages[@]}")
elif ((cuda)); then
  packages+=(python3) # runs scripts/debian-components.py below
fi
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
# apt waits for other package managers on the machine instead of failing.
apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=900 "$@"
}
stamp=/var/lib/apt/periodic/update-success-stamp
# update_lists: refreshes the package lists unless that succeeded within the
# last hour; returns non-zero if the refresh failed.
update_lists() {
  if [ -f "$stamp" ] && (($(date +%s) - $(stat -c %Y "$stamp") < 3600)); then
    return 0
  fi
  apt_get update -qq --error-on=any || return 1
  $sudo_cmd mkdir -p "$(dirname "$stamp")" && $sudo_cmd touch "$stamp"
}
install() {
  echo "installing: $*"
  update_lists || echo "install-deps.sh: apt-get update failed; installing from the lists there are" >&2
  apt_get install -y -qq --no-install-recommends "$@"
}

mapfile -t todo < <(missing "${packages[@]}")
((${#todo[@]} == 0)) || install "${todo[@]}"

# libssl-dev: the newest version the sources offer, not only when missing.
if ! update_lists; then
  echo "install-deps.sh: apt-get update failed; libssl-dev stays as it is" >&2
fi
ssl_installed=$(dpkg-query -W -f='${Version}' libssl-dev)
ssl_candidate=$(apt-cache policy libssl-dev | sed -n 's/^ *Candidate: //p')
if [ -n "$ssl_candidate" ] && [ "$ssl_candidate" != "(none)" ] &&
   dpkg --compare-versions "$ssl_installed" lt "$ssl_candidate"; then
  echo "upgrading: libssl-dev $ssl_installed to $ssl_candidate"
  apt_get install -y -qq --no-install-recommends libssl-dev
fi
echo "libssl-dev $(dpkg-query -W -f='${Version}' libssl-dev)," \
     "libssl3 $(dpkg-query -W -f='${Version}' libssl3 2>/dev/null || echo 'not installed')"

if ((cuda)); then
  mapfile -t todo < <(missing "${cuda_packages[@]}")
  if ((${#todo[@]})); then
    # The toolkit is in Debian's non-free component, and the driver library
    # it depends on (libcuda1) needs nvidia-support from contrib: both are
    # added to the machine's own Debian entries.
    $sudo_cmd python3 scripts/debian-components.py contrib non-free
    $sudo_cmd rm -f "$stamp"  # the sources changed: the lists are refreshed
    install "${todo[@]}"
  fi
fi

if ((model)); then
  mapfile -t todo < <(missing "${model_packages[@]}")
  ((${#todo[@]} == 0)) || install "${todo[@]}"
  # Without the simulator's source on this machine the model tests skip,
  # saying so; any other failure of its build stops the install.
  rc=0
  $sudo_cmd scripts/gpgpu-sim/install.sh || rc=$?
  if ((rc == 3)); then
    echo "install-deps.sh: the GPU model is not installed (no source); its tests will be skipped" >&2
  elif ((rc)); then
    exit $rc
  fi
fi

((example)) && exit 0

# The Python package's build tools from PyPI (ornith.env), unless those
# versions are there already.
# shellcheck source=../ornith.env
. ./ornith.env
python_build=${ORNITH_PYTHON_BUILD_PACKAGES//,/ }
if [ "$(cat "$ORNITH_PYTHON_BUILD_DIR/.versions" 2>/dev/null)" != "$python_build" ]; then
  echo "installing: $python_build (PyPI) into $ORNITH_PYTHON_BUILD_DIR"
  # shellcheck disable=SC2086 # one word per package
  $sudo_cmd /usr/bin/python3 -m pip install --quiet --disable-pip-version-check \
    --no-warn-script-location --root-user-action=ignore --upgrade --target "$ORNITH_PYTHON_BUILD_DIR" \
    $python_build
  echo "$python_build" | $sudo_cmd tee "$ORNITH_PYTHON_BUILD_DIR/.versions" >/dev/null
fi

# CUDA 13's disassembler from PyPI, unless that version is there already.
# Debian's python3 and pip: --target installs only files, for no interpreter.
# shellcheck source=device-tools.env
. scripts/device-tools.env
bin=$DEVICE_TOOLS_DIR/$DEVICE_TOOLS_BIN
versions="$NVDISASM_VERSION $CUOBJDUMP_VERSION"
if [ ! -x "$bin/nvdisasm" ] || [ ! -x "$bin/cuobjdump" ] ||
   [ "$(cat "$DEVICE_TOOLS_DIR/.versions" 2>/dev/null)" != "$versions" ]; then
  echo "installing: nvidia-cuda-nvdisasm $NVDISASM_VERSION, nvidia-cuda-cuobjdump" \
       "$CUOBJDUMP_VERSION (PyPI) into $DEVICE_TOOLS_DIR"
  $sudo_cmd /usr/bin/python3 -m pip install --quiet --disable-pip-version-check \
    --no-warn-script-location --root-user-action=ignore --upgrade --target "$DEVICE_TOOLS_DIR" \
    "nvidia-cuda-nvdisasm==$NVDISASM_VERSION" "nvidia-cuda-cuobjdump==$CUOBJDUMP_VERSION"
  for tool in nvdisasm cuobjdump; do
    if [ ! -x "$bin/$tool" ]; then
      echo "install-deps.sh: $tool is not in $bin after pip install" >&2
      exit 1
    fi
  done
  echo "$versions" | $sudo_cmd tee "$DEVICE_TOOLS_DIR/.versions" >/dev/null
fi
