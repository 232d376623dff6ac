#!/usr/bin/env bash
# Builds the GPU model (GPGPU-Sim, pinned in ornith.env) once per machine
# into GPGPU_SIM_DIR, with the project's mends (the *.patch files beside this
# script, applied in name order). Does nothing when that directory already
# holds this commit built with these patches.
#   scripts/gpgpu-sim/install.sh [--archive FILE | --url URL] [--jobs N]
# The source is the pinned tarball in ../shared/third_party/ beside the
# repository when it is there, otherwise FILE, or a download of URL (the
# same commit as `git archive --prefix=NAME/` makes it, for instance
# GitHub's archive of the commit). Nothing is built unless its SHA-256 is
# the pinned one. Needs Debian's CUDA 11.8 (install-deps.sh --cuda) and the
# model packages of install-deps.sh --model, which runs this script.
#
# Layout of GPGPU_SIM_DIR:
#   cuda/      Debian's CUDA 11.8 as a CUDA install, as the simulator
#              expects one (cmake/OrnithDebianCuda.cmake describes it)
#   NAME/      the patched source tree, built; configs/ is read at run time
#   lib/       the simulator's libcudart.so (and .so.11.0)
#   configs/   its tested GPU configurations (SM75_RTX2060, SM6_TITANX, ...)
#   stamp      commit and patch digests of the build
# Exit status 3: no source (no pinned tarball, no --archive or --url).
# On failure the script says which step failed (the build's log is kept in
# GPGPU_SIM_DIR.build.log) and leaves no half-built GPGPU_SIM_DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=../../ornith.env
. "$repo/ornith.env"

archive="" url="" jobs=$(nproc)
while (($#)); do
  case $1 in
    --archive) archive=$2; shift 2 ;;
    --url) url=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "usage: scripts/gpgpu-sim/install.sh [--archive FILE | --url URL] [--jobs N]" >&2
       exit 2 ;;
  esac
done
die() { echo "gpgpu-sim install: $*" >&2; exit 1; }

patches=("$here"/*.patch)
stamp="$GPGPU_SIM_COMMIT $(cat "${patches[@]}" | sha256sum | cut -d' ' -f1)"
if [ "$(cat "$GPGPU_SIM_DIR/stamp" 2>/dev/null)" = "$stamp" ] &&
   [ -e "$GPGPU_SIM_DIR/lib/libcudart.so.11.0" ]; then
  exit 0
fi

nvcc=/usr/lib/nvidia-cuda-toolkit/bin/nvcc
[ -x $nvcc ] || die "Debian's CUDA 11.8 is not installed (scripts/install-deps.sh --cuda)"
for tool in bison flex makedepend; do
  command -v $tool >/dev/null || die "$tool is missing (scripts/install-deps.sh --model)"
done

if [ -z "$archive" ] && [ -z "$url" ]; then
  archive=$repo/../shared/third_party/$GPGPU_SIM_NAME.tar.gz
  if [ ! -f "$archive" ]; then
    echo "gpgpu-sim install: no pinned source at $archive; give --archive FILE or --url URL" >&2
    exit 3  # no source here: install-deps.sh goes on without the model
  fi
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/ornith-gpgpu-sim.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -n "$url" ]; then
  echo "gpgpu-sim install: downloading $url"
  command -v curl >/dev/null || die "curl is missing"
  curl -fsSL -o "$work/src.tar.gz" "$url" || die "download of $url failed"
  archive=$work/src.tar.gz
fi
digest=$(sha256sum "$archive" | cut -d' ' -f1)
[ "$digest" = "$GPGPU_SIM_SHA256" ] ||
  die "$archive has SHA-256 $digest, not the pinned $GPGPU_SIM_SHA256"

echo "gpgpu-sim install: building $GPGPU_SIM_NAME with ${#patches[@]} patches into $GPGPU_SIM_DIR"
new=$GPGPU_SIM_DIR.new
rm -rf "$new"
mkdir -p "$new/lib"
tar xzf "$archive" -C "$new"
src=$new/$GPGPU_SIM_NAME
[ -d "$src" ] || die "$archive does not hold $GPGPU_SIM_NAME/"
for p in "${patches[@]}"; do
  patch -d "$src" -p1 --forward --batch --quiet <"$p" || die "patch $(basename "$p") does not apply"
done

# The CUDA install the simulator builds against and calls at run time
# (nvcc --version, cuobjdump to extract PTX, ptxas for register counts):
# Debian's toolkit laid out as the library's build lays it out.
cmake -DORNITH_CUDA_LAYOUT_DIR="$new/cuda" -P "$repo/cmake/OrnithDebianCuda.cmake" ||
  die "the CUDA layout in $new/cuda failed"

# Only the runtime library: no OpenCL, no PTXPlus converter. The power
# model stays in; the simulator does not build without it.
log=$GPGPU_SIM_DIR.build.log
(
  export CUDA_INSTALL_PATH=$new/cuda
  cd "$src"
  # The simulator's own script reads unset variables and returns 1 on error.
  set +eu
  # shellcheck disable=SC1091
  . ./setup_environment release >/dev/null 2>&1 || exit 1
  set -eu
  make -j "$jobs" "lib/$GPGPUSIM_CONFIG/libcudart.so"
  ln -s "$src/lib/$GPGPUSIM_CONFIG/libcudart.so" "$new/lib/libcudart.so"
  ln -s libcudart.so "$new/lib/libcudart.so.11.0"
  ln -s "$src/configs/tested-cfgs" "$new/configs"
) >"$log" 2>&1 || { tail -n 40 "$log" >&2; die "the build failed (log: $log)"; }
rm -rf "$src/build"  # objects: about 700 MB

# The links into the tree move with it: their paths are fixed now.
find "$new/lib" "$new/configs" -type l | while read -r l; do
  t=$(readlink "$l"); [ "${t#"$new"}" = "$t" ] || ln -sfn "$GPGPU_SIM_DIR${t#"$new"}" "$l"
done
echo "$stamp" >"$new/stamp"
rm -rf "$GPGPU_SIM_DIR"
mv "$new" "$GPGPU_SIM_DIR"
echo "gpgpu-sim install: done ($GPGPU_SIM_DIR)"
