#!/usr/bin/env bash
# fresh-root-check.sh: runs the README's two commands as a brand-new user of
# this machine kind would, in a new Debian 12 root, and says how they went.
#
#   scripts/fresh-root-check.sh [options]
#
#   --base DIR        make the new root under DIR
#                     (default /var/tmp/ornith-fresh-root)
#   --reuse DIR       use the root DIR left by an earlier run instead of a new
#                     one: what that run installed stays, so it is no longer a
#                     fresh machine (quicker, for trying a fix); the clone of
#                     the repository is made anew
#   --only-example    run only scripts/run-example.sh
#   --only-test       run only the test command (install-deps.sh, then test.sh)
#   --mib N           buffer size for the example (default 64)
#   --fuzz-seconds N  ORNITH_FUZZ_SECONDS for test.sh (default 10)
#   --cpus N          CPUs the commands may use (default 6; test.sh builds
#                     with nproc jobs, and nproc follows this)
#   --no-apt-cache    download every package as a new machine would (slower:
#                     about 1.5 GB more for test.sh), instead of sharing this
#                     machine's apt cache (3. below)
#   --repo DIR        repository to clone (default: the one holding this
#                     script); only its committed HEAD is used
#
# Needs root (debootstrap, mount, chroot). What it does:
#  1. a new root: debootstrap --variant=minbase bookworm ROOT MIRROR, where
#     MIRROR is this machine's own Debian source (the deb822 entry under
#     /etc/apt/sources.list.d whose Suites hold bookworm, or the bookworm line
#     of /etc/apt/sources.list); debootstrap is installed here if missing.
#  2. the CUDA toolkit of this machine kind: the real directory behind
#     /usr/local/cuda bind-mounted read-only at the same path, /usr/local/cuda
#     pointing at it, and the same shadowing this machine has (the links and
#     tool wrappers under /usr/local that lead into the toolkit, its
#     ld.so.conf.d and profile.d files); also /proc, /sys and /dev, and the
#     certificate authorities this machine adds under
#     /usr/local/share/ca-certificates (HTTPS from here may need them).
#  3. this machine's /var/cache/apt/archives bind-mounted over the root's, so
#     later runs download no .deb again; apt inside the root still resolves
#     and installs everything itself.
#  4. a clean clone of the repository in /root/libornith, then, in a chroot as
#     root with an empty environment (HOME, PATH, TERM only):
#     `scripts/run-example.sh MIB` and `scripts/install-deps.sh --cuda --model &&
#     ORNITH_FUZZ_SECONDS=N scripts/test.sh`,
#     each logged (timestamped) to ROOT/ornith-check-logs/.
# Everything is unmounted on exit, also on failure or interruption. The root
# is kept (about 7 GB after test.sh); remove it with rm -rf once unmounted.
#
# Exit status: 0 if every command run passed, 1 if one failed in the root,
# 2 if the root could not be set up.
set -euo pipefail
# The whole script is one block, read before it runs: an edit of this file
# during a run does not change the run.
{

base=/var/tmp/ornith-fresh-root
reuse=""
run_example=1
run_test=1
mib=64
fuzz_seconds=10
cpus=6
apt_cache=1
repo=$(cd "$(dirname "$0")/.." && pwd)

die() { echo "fresh-root-check: $*" >&2; exit 2; }
while (($#)); do
  case $1 in
    --base) base=${2:?--base needs a directory}; shift 2 ;;
    --reuse) reuse=${2:?--reuse needs a directory}; shift 2 ;;
    --only-example) run_test=0; shift ;;
    --only-test) run_example=0; shift ;;
    --mib) mib=${2:?--mib needs a number}; shift 2 ;;
    --fuzz-seconds) fuzz_seconds=${2:?--fuzz-seconds needs a number}; shift 2 ;;
    --cpus) cpus=${2:?--cpus needs a number}; shift 2 ;;
    --no-apt-cache) apt_cache=0; shift ;;
    --repo) repo=${2:?--repo needs a directory}; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
((run_example || run_test)) || die "--only-example and --only-test exclude each other"
[[ $mib =~ ^[0-9]+$ && $fuzz_seconds =~ ^[0-9]+$ && $cpus =~ ^[1-9][0-9]*$ ]] ||
  die "--mib, --fuzz-seconds and --cpus take whole numbers"
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, mount and chroot)"
git -C "$repo" rev-parse --verify -q HEAD >/dev/null || die "$repo is not a git repository with a commit"

# debian_mirror: prints the URI of this machine's own Debian entry for
# bookworm, from a deb822 file or the one-line sources.list.
debian_mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '
      BEGIN { RS = ""; FS = "\n" }
      {
        uris = ""; deb = 0; suite = 0
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^[ \t]*#/) continue
          n = index(line, ":"); if (!n) continue
          key = tolower(substr(line, 1, n - 1)); val = " " substr(line, n + 1) " "
          gsub(/[ \t]+/, " ", val)
          if (key == "types" && val ~ / deb /) deb = 1
          if (key == "suites" && val ~ / bookworm /) suite = 1
          if (key == "uris") { split(val, u, " "); uris = u[1] }
          if (key == "enabled" && val ~ / no /) { deb = 0 }
        }
        if (deb && suite && uris != "") { print uris; exit }
      }' "$f")
    [ -n "$uri" ] && { echo "$uri"; return; }
  done
  if [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == "bookworm") { print $i; exit } }' /etc/apt/sources.list)
    [ -n "$uri" ] && { echo "$uri"; return; }
  fi
  return 1
}

# Toolkit of this machine kind.
[ -e /usr/local/cuda ] || die "no CUDA toolkit at /usr/local/cuda on this machine"
toolkit=$(readlink -f /usr/local/cuda)
[ -d "$toolkit" ] || die "/usr/local/cuda does not lead to a directory"

phase_times=()
phase() { phase_times+=("$(printf '%-34s %6d s' "$1" "$2")"); }

# The root.
if [ -n "$reuse" ]; then
  root=$(cd "$reuse" && pwd)
  [ -x "$root/bin/bash" ] && [ -f "$root/etc/debian_version" ] || die "$root is not a Debian root"
  echo "reusing the root $root (not a fresh machine: earlier installs stay)"
else
  mirror=$(debian_mirror) || die "no Debian entry for bookworm in this machine's apt sources"
  if ! command -v debootstrap >/dev/null; then
    echo "installing debootstrap on this machine"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
  fi
  mkdir -p "$base"
  root=$(mktemp -d "$base/root-$(date -u +%Y%m%dT%H%M%S)-XXXX")
  chmod 755 "$root"
  echo "debootstrap --variant=minbase bookworm $root $mirror"
  start=$SECONDS
  # --cache-dir keeps the fetched .debs in this machine's apt cache: a later
  # run checks them against the index instead of downloading them again.
  cache_opt=()
  ((apt_cache)) && cache_opt=(--cache-dir=/var/cache/apt/archives)
  debootstrap --variant=minbase "${cache_opt[@]}" \
    bookworm "$root" "$mirror" >"$base/debootstrap-$(basename "$root").log" 2>&1 ||
    die "debootstrap failed; see $base/debootstrap-$(basename "$root").log"
  phase "debootstrap" $((SECONDS - start))
fi
logs=$root/ornith-check-logs
mkdir -p "$logs"
[ -z "$reuse" ] && mv "$base/debootstrap-$(basename "$root").log" "$logs/debootstrap.log"

# Mounts, undone in reverse order on exit.
mounts=()
cleanup() {
  local rc=$? i pid
  trap - EXIT INT TERM
  set +e
  # Processes still running inside this root (after an interruption) are
  # this script's own children: stop them so the mounts can go.
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill -TERM "$pid" 2>/dev/null
  done
  sleep 0.5
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -R "${mounts[i]}" 2>/dev/null || umount -R -l "${mounts[i]}" ||
      echo "fresh-root-check: could not unmount ${mounts[i]}" >&2
  done
  if grep -q " $root/" /proc/mounts; then
    echo "fresh-root-check: still mounted under $root:" >&2
    grep " $root/" /proc/mounts >&2
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
bind() { # bind SRC DST [ro]
  mkdir -p "$2"
  mount --rbind "$1" "$2"
  mounts+=("$2")
  mount --make-rslave "$2"
  [ "${3:-}" != ro ] || mount -o remount,bind,ro "$2"
}
mount -t proc proc "$root/proc"; mounts+=("$root/proc")
bind /sys "$root/sys"
bind /dev "$root/dev"
bind "$toolkit" "$root$toolkit" ro
((apt_cache)) && bind /var/cache/apt/archives "$root/var/cache/apt/archives"

# This machine kind's shadowing of the system paths by the toolkit: every
# link under /usr/local that leads into it, the small tool wrappers that run
# it, and the ld.so.conf.d / profile.d files that name it.
ln -sfn "$(readlink /usr/local/cuda)" "$root/usr/local/cuda"
shadow=0
while IFS= read -r link; do
  target=$(readlink "$link")
  case $(readlink -f "$link") in
    "$toolkit"|"$toolkit"/*) ;;
    *) continue ;;
  esac
  mkdir -p "$root$(dirname "$link")"
  ln -sfn "$target" "$root$link"
  shadow=$((shadow + 1))
done < <(find /usr/local -xdev -path "$toolkit" -prune -o -path /usr/local/cuda -prune -o -type l -print)
while IFS= read -r f; do
  mkdir -p "$root$(dirname "$f")"
  cp -p "$f" "$root$f"
  shadow=$((shadow + 1))
done < <(find /usr/local/bin /usr/local/sbin -type f -size -4k -print0 |
           xargs -0r grep -lF "$toolkit" 2>/dev/null
         find /etc/ld.so.conf.d /etc/profile.d -type f -print0 2>/dev/null |
           xargs -0r grep -lE "/usr/local/cuda|$toolkit" 2>/dev/null)
echo "toolkit $toolkit mounted read-only; $shadow links and files of this machine's shadowing recreated"
[ -s "$root/etc/resolv.conf" ] || cp /etc/resolv.conf "$root/etc/resolv.conf"
# The certificate authorities this machine adds to the system's store
# (/usr/local/share/ca-certificates): HTTPS from here (pip to PyPI) may need
# them. ca-certificates, once a command installs it in the root, adds them
# to the root's store in the same way.
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  [ ! -x "$root/usr/sbin/update-ca-certificates" ] || chroot "$root" update-ca-certificates >/dev/null
fi
chroot "$root" /sbin/ldconfig

# A clean clone of the repository's committed HEAD.
rm -rf "$root/root/libornith"
git clone -q --no-hardlinks "$repo" "$root/root/libornith"
commit=$(git -C "$root/root/libornith" log -1 --format='%h %s')
# The pinned third-party sources beside the repository (the GPU model's).
if [ -d "$repo/../shared/third_party" ]; then
  mkdir -p "$root/root/shared" && cp -r "$repo/../shared/third_party" "$root/root/shared/"
fi
echo "cloned $repo at $commit"

# in_root NAME COMMAND: runs COMMAND in the clone inside the root, with an
# empty environment and on $cpus CPUs, logging to $logs/NAME.log.
ncpu=$(nproc)
((cpus < ncpu)) || cpus=$ncpu
results=()
failed=0
in_root() {
  local name=$1 cmd=$2 log=$logs/$1.log start=$SECONDS rc
  echo "=== $name: $cmd  (log: $log)"
  {
    echo "# $cmd"
    echo "# commit $commit"
  } >"$log"
  if (
    set +e
    taskset -c "0-$((cpus - 1))" chroot "$root" /usr/bin/env -i HOME=/root \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
      /bin/bash -c "cd /root/libornith && $cmd" </dev/null 2>&1 |
      while IFS= read -r line; do printf '%(%H:%M:%S)T %s\n' -1 "$line"; done >>"$log"
    exit "${PIPESTATUS[0]}"
  ) & wait $!; then rc=0; else rc=$?; fi
  local took=$((SECONDS - start))
  results+=("$(printf '%-14s exit %-3s %6d s  %s' "$name" "$rc" "$took" "$cmd")")
  ((rc == 0)) || failed=1
  echo "=== $name: exit $rc after $took s"
}

((run_example)) && in_root example "scripts/run-example.sh $mib"
((run_test)) && in_root test \
  "scripts/install-deps.sh --cuda --model && ORNITH_FUZZ_SECONDS=$fuzz_seconds scripts/test.sh"

echo
echo "=== fresh-root check: $root, commit $commit"
printf '%s\n' "${phase_times[@]}" "${results[@]}"
if ((run_example)); then
  echo "--- example output"
  if grep -q ' device: ' "$logs/example.log"; then
    sed -n '/ device: /,$p' "$logs/example.log"
  else
    tail -n 15 "$logs/example.log"
  fi
fi
if ((run_test)); then
  echo "--- test.sh summary"
  if grep -q ' === summary$' "$logs/test.log"; then
    sed -n '/ === summary$/,$p' "$logs/test.log"
  else
    echo "(no summary: test.sh stopped early; its last lines)"
    tail -n 30 "$logs/test.log"
  fi
fi
echo "logs: $logs"
exit "$failed"
}
