#!/bin/sh
# The emulated device's devices: ORNITH_EMU_DEVICES=N makes N (PCI buses 1
# to N), CUDA_VISIBLE_DEVICES selects and renumbers them (indices or UUID
# prefixes, up to the first entry that names no device or one named
# before; empty: none), and a malformed ORNITH_EMU_DEVICES fails every
# call with cudaErrorInitializationError (3), saying so on stderr.
#   emu_devices_test.sh <emu_devices_probe>
probe=$1
# shellcheck source=emu_env_expect.sh
. "$(dirname "$0")/emu_env_expect.sh"  # err, status=0 and expect
none="count=100/0 buses= past=100"
broken="count=3/0 buses= past=3"
# check DEVICES|unset VISIBLE|unset EXPECTED
check() {
  got=$(if [ "$1" = unset ]; then unset ORNITH_EMU_DEVICES; else export ORNITH_EMU_DEVICES="$1"; fi
        if [ "$2" = unset ]; then unset CUDA_VISIBLE_DEVICES; else export CUDA_VISIBLE_DEVICES="$2"; fi
        "$probe" 2>"$err")
  expect "ORNITH_EMU_DEVICES=$1 CUDA_VISIBLE_DEVICES=$2" ORNITH_EMU_DEVICES "$1" "$got" "$3"
}
uuid1=GPU-6f726e69-7468-456d-956c-617465643036
check unset unset "count=0/1 buses=1 past=101 current=0 other=0"
check 1 unset "count=0/1 buses=1 past=101 current=0 other=0"
check 2 unset "count=0/2 buses=1,2 past=101 current=1 other=0"
check 4 2,1 "count=0/2 buses=3,2 past=101 current=1 other=0"
check 4 0,2,-1,1 "count=0/2 buses=1,3 past=101 current=1 other=0"
check 2 1 "count=0/1 buses=2 past=101 current=0 other=0"
check unset 0 "count=0/1 buses=1 past=101 current=0 other=0"
check 2 1,1,0 "count=0/1 buses=2 past=101 current=0 other=0"
check 2 1, "count=0/1 buses=2 past=101 current=0 other=0"
check 3 "$uuid1" "count=0/1 buses=2 past=101 current=0 other=0"
check 3 GPU-6f726e69-7468-456d-956c-61746564303,0 "$none"
check 3 0,GPU-6f726e69 "count=0/1 buses=1 past=101 current=0 other=0"
check 2 "" "$none"
check 2 2 "$none"
check 2 " 1" "$none"
check 2 1x "$none"
check 2 ,1 "$none"
check 0 unset "$none"
check 64 63 "count=0/1 buses=64 past=101 current=0 other=0"
for value in "" x -1 +1 65 " 2" "2 " 0x2 99999999999999999999; do
  check "$value" unset "$broken"
done
[ $status -eq 0 ] && echo "emu_devices_test: every setting as expected"
exit $status
