#!/bin/sh
# The emulated device's fault switch from the environment, ORNITH_EMU_FAULT:
# each value's effect on the calls of emu_fault_env_probe, and a malformed
# value (reported on stderr naming the variable, every call then failing
# with cudaErrorInitializationError, 3, even after reset_faults).
#   emu_fault_env_test.sh <emu_fault_env_probe>
probe=$1
# shellcheck source=emu_env_expect.sh
. "$(dirname "$0")/emu_env_expect.sh"  # err, status=0 and expect
ok="count=0 malloc1=0 malloc2=0 malloc3=0 copy1=0 copy2=0 copy3=0 reset-malloc=0"
broken="count=3 malloc1=3 malloc2=3 malloc3=3 copy1=3 copy2=3 copy3=3 reset-malloc=3"
check() {  # check VALUE|unset EXPECTED
  if [ "$1" = unset ]; then got=$(env -u ORNITH_EMU_FAULT "$probe" 2>"$err")
  else got=$(ORNITH_EMU_FAULT=$1 "$probe" 2>"$err")
  fi
  expect "ORNITH_EMU_FAULT=$1" ORNITH_EMU_FAULT "$1" "$got" "$2"
}
check unset "$ok"
check alloc:2 "count=0 malloc1=0 malloc2=2 malloc3=0 copy1=0 copy2=0 copy3=0 reset-malloc=0"
check alloc:02 "count=0 malloc1=0 malloc2=2 malloc3=0 copy1=0 copy2=0 copy3=0 reset-malloc=0"
check copy:1 "count=0 malloc1=0 malloc2=0 malloc3=0 copy1=1 copy2=0 copy3=0 reset-malloc=0"
check copy:3 "count=0 malloc1=0 malloc2=0 malloc3=0 copy1=0 copy2=0 copy3=1 reset-malloc=0"
check alloc:4 "$ok"
check launch:1 "$ok"
check kernel:1 "$ok"
check alloc:18446744073709551615 "$ok"
for value in "" alloc alloc: :1 alloc:0 alloc:-1 alloc:+1 "alloc: 1" "alloc:1 " " alloc:1" \
             alloc:1x alloc:0x1 alloc:1:2 ALLOC:1 bogus:1 nodevice:1 \
             kernel:99999999999999999999 alloc:18446744073709551616; do
  check "$value" "$broken"
done
[ $status -eq 0 ] && echo "emu_fault_env_test: every value as expected"
exit $status
