#!/bin/sh
# The provider in the system's `openssl`: listed with its six ciphers,
# loaded with -provider-path/-provider and from a configuration file,
# `openssl enc` through it equal to `openssl enc` on the default provider
# for files around the update and piece boundaries (encryption and
# decryption, every key size, CTR and ECB), `openssl speed` through it,
# a malformed or misspelt setting refused, the counters listed, and on the
# emulated device GPU failures (ORNITH_EMU_FAULT) redone on the CPU, exact,
# or with gpu_fallback = no failing the command without passing on a byte
# that is not the default provider's.
#   openssl_test.sh <module directory> <piece bytes> host|cuda
dir_modules=$1 piece=$2 device=$3
. "${0%/*}/system_openssl.sh"
require_system_openssl "$dir_modules/ornith.so"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
load="-provider-path $dir_modules -provider ornith"
unset OPENSSL_CONF

key128=2b7e151628aed2a6abf7158809cf4f3c
key192=8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b
key256=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4
iv=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff

# The configuration of the documentation's example: both providers, the
# provider's ciphers preferred, the device for every update (openssl enc
# hands the cipher at most 4096 bytes at a time). conf THRESHOLD [LINE]:
# LINE is one more setting of the provider's section.
conf() {
  cat >"$dir/openssl.cnf" <<CNF
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
alg_section = algorithm_sect
[provider_sect]
default = default_sect
ornith = ornith_sect
[default_sect]
activate = 1
[ornith_sect]
module = $dir_modules/ornith.so
activate = 1
gpu_threshold = $1
${2:-}
[algorithm_sect]
default_properties = ?provider=ornith
CNF
}

# 1. The six ciphers, and nothing else.
openssl list -cipher-algorithms $load >"$dir/list" 2>&1 || fail "openssl list: $(cat "$dir/list")"
for name in AES-128-CTR AES-192-CTR AES-256-CTR AES-128-ECB AES-192-ECB AES-256-ECB; do
  grep -q "$name.* @ ornith" "$dir/list" || fail "openssl list does not show $name @ ornith"
done
n=$(grep -c "@ ornith" "$dir/list")
[ "$n" = 6 ] || fail "openssl list shows $n ciphers of ornith, not 6"

# 2. openssl enc through the provider against the default provider.
# same <file> <cipher> <how> [enc options]: how is "load" (the command
# line, the provider's default threshold) or "conf" (the configuration).
same() {
  file=$1 cipher=$2 how=$3; shift 3
  bits=$(echo "$cipher" | sed 's/aes-\([0-9]*\)-.*/\1/')
  eval "k=\$key$bits"
  ivopt=""
  case $cipher in *ctr) ivopt="-iv $iv" ;; esac
  openssl enc -$cipher -K $k $ivopt "$@" -in "$file" -out "$dir/theirs" 2>"$dir/err" ||
    { fail "openssl enc -$cipher $* (default): $(cat "$dir/err")"; return; }
  if [ "$how" = load ]; then
    openssl enc $load -$cipher -K $k $ivopt "$@" -in "$file" -out "$dir/ours" 2>"$dir/err"
  else
    OPENSSL_CONF="$dir/openssl.cnf" openssl enc -$cipher -K $k $ivopt "$@" -in "$file" \
      -out "$dir/ours" 2>"$dir/err"
  fi || { fail "openssl enc -$cipher $* through ornith ($how): $(cat "$dir/err")"; return; }
  cmp -s "$dir/ours" "$dir/theirs" ||
    fail "openssl enc -$cipher $* through ornith ($how) differs from the default: $file"
}

conf 0
p=$piece
# every_cipher <file>: enc and dec of every cipher both ways.
every_cipher() {
  for cipher in aes-128-ctr aes-192-ctr aes-256-ctr aes-128-ecb aes-192-ecb aes-256-ecb; do
    same "$1" $cipher conf -e
    same "$1" $cipher load -e
  done
  # Decryption: of the default provider's output, with and without padding.
  for cipher in aes-256-ctr aes-128-ecb aes-192-ecb; do
    bits=$(echo "$cipher" | sed 's/aes-\([0-9]*\)-.*/\1/')
    eval "k=\$key$bits"
    openssl enc -$cipher -K $k -iv $iv -in "$1" -out "$dir/sealed" 2>/dev/null
    same "$dir/sealed" $cipher conf -d
    same "$dir/sealed" $cipher load -d
    [ $(($(stat -c %s "$1") % 16)) = 0 ] && same "$1" $cipher conf -d -nopad
  done
}
# openssl enc's own update size is 4096 bytes: around it for every cipher.
for n in 0 1 15 16 17 4095 4096 4097 8193; do
  head -c $n /dev/urandom >"$dir/in"
  every_cipher "$dir/in"
done
# Around the pieces: each update a run through the device, which the
# emulated device makes slow, so two ciphers.
for n in $((p - 1)) $p $((p + 1)) $((2 * p + 17)); do
  head -c $n /dev/urandom >"$dir/in"
  same "$dir/in" aes-128-ctr conf -e
  same "$dir/in" aes-256-ecb conf -e
done
# A stream through a pipe, the sizes openssl's reads give.
head -c $((p + 5)) /dev/urandom >"$dir/in"
openssl enc -aes-128-ctr -K $key128 -iv $iv -in "$dir/in" -out "$dir/theirs"
cat "$dir/in" | OPENSSL_CONF="$dir/openssl.cnf" openssl enc -aes-128-ctr -K $key128 -iv $iv \
  >"$dir/ours" || fail "openssl enc from a pipe through ornith"
cmp -s "$dir/ours" "$dir/theirs" || fail "openssl enc from a pipe through ornith differs"

# 3. openssl speed: the device path with a large buffer. The default
# provider gives speed its random numbers.
openssl speed $load -provider default -propquery '?provider=ornith' -evp aes-128-ctr \
  -seconds 1 -bytes $((4 * p)) >"$dir/speed" 2>&1 || fail "openssl speed: $(cat "$dir/speed")"
grep -qi "^aes-128-ctr" "$dir/speed" || fail "openssl speed printed no result: $(cat "$dir/speed")"
tail -1 "$dir/speed"

# 4. A malformed or misspelt setting: the provider refuses to start.
for setting in "gpu_threshold = 12x" "gpu-threshold = 4096" "gpu_fallback = maybe" \
               "gpu-fallback = no" "gpu_kernel = fast" "gpu-kernel = tables"; do
  conf 0 "$setting"
  sed -i '/^gpu_threshold = 0$/d' "$dir/openssl.cnf"
  OPENSSL_CONF="$dir/openssl.cnf" openssl list -providers -verbose >"$dir/out" 2>&1
  grep -q "ornith" "$dir/out" && grep -A3 "ornith" "$dir/out" | grep -q "status: active" &&
    fail "a provider with $setting became active: $(cat "$dir/out")"
done
# A good one: active, its counters among the parameters listed.
conf 0 "gpu_kernel = tables"
OPENSSL_CONF="$dir/openssl.cnf" openssl list -providers -verbose >"$dir/out" 2>&1
grep -A3 "ornith" "$dir/out" | grep -q "status: active" ||
  fail "the provider with gpu_kernel = tables is not active: $(cat "$dir/out")"
for name in device-bytes cpu-bytes cpu-after-fork device-failures gpu-kernel gpu-device-name; do
  grep -q "$name" "$dir/out" || fail "openssl list -providers -verbose does not list $name"
done

# 5. GPU failures: redone on the CPU, exact; with gpu_fallback = no they
# fail the command and what it wrote is the default's.
if [ "$device" = host ]; then
  head -c 100000 /dev/urandom >"$dir/in"
  openssl enc -aes-192-ctr -K $key192 -iv $iv -in "$dir/in" -out "$dir/theirs"
  conf 0
  for fault in alloc:1 copy:1 copy:4 launch:1 launch:3 kernel:1 kernel:2 kernel:7 kernel:9; do
    rm -f "$dir/ours"
    ORNITH_EMU_FAULT=$fault OPENSSL_CONF="$dir/openssl.cnf" openssl enc -aes-192-ctr \
      -K $key192 -iv $iv -in "$dir/in" -out "$dir/ours" 2>"$dir/err" ||
      fail "openssl enc failed with ORNITH_EMU_FAULT=$fault despite the fallback: $(cat "$dir/err")"
    cmp -s "$dir/ours" "$dir/theirs" || fail "with $fault the output is not the default provider's"
  done
  # openssl speed through the device (threshold 0) with a fault: it runs to
  # the end on the CPU.
  ORNITH_EMU_FAULT=kernel:8 OPENSSL_CONF="$dir/openssl.cnf" openssl speed -evp aes-128-ctr \
    -seconds 1 -bytes 65536 >"$dir/speed" 2>&1 ||
    fail "openssl speed with a fault: $(cat "$dir/speed")"
  conf 0 "gpu_fallback = no"
  for fault in alloc:1 copy:1 copy:4 launch:1 launch:3 kernel:1 kernel:2; do
    rm -f "$dir/ours"
    if ORNITH_EMU_FAULT=$fault OPENSSL_CONF="$dir/openssl.cnf" openssl enc -aes-192-ctr \
         -K $key192 -iv $iv -in "$dir/in" -out "$dir/ours" 2>"$dir/err"; then
      fail "openssl enc succeeded with ORNITH_EMU_FAULT=$fault"
    fi
    grep -q "GPU failure" "$dir/err" || fail "no GPU failure reported for $fault: $(cat "$dir/err")"
    size=$(stat -c %s "$dir/ours" 2>/dev/null || echo 0)
    [ "$size" -lt 100000 ] || fail "all of the output written despite $fault"
    cmp -s -n "$size" "$dir/ours" "$dir/theirs" ||
      fail "with $fault the output written is not the default provider's ciphertext"
  done
else
  echo "GPU failures: skipped, the fault switch needs the emulated device"
fi

[ $status = 0 ] && echo "all passed"
exit $status
