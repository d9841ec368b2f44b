#!/bin/busybox sh
# PID 1 of the ARM kernel test VMs (tests/arm_kernel/vm.py): busybox, the build's
# executables in /t, the result lines on the console (QVM ok|FAIL|figure ...), then
# power off. The kernel's command line gives qvm_long_bits and qvm_random_load.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t devtmpfs dev /dev
ip link set lo up
echo "QVM kernel: $(uname -r) $(uname -m)"

# The filter's table, one forked child per row: in a real kernel seccomp is there, so a
# skip (77) is a failure. Its lines go to the console as they come (the
# host shows them when something fails); a table test that hangs is ended by timeout
# (status 143), so that the checks after it still run.
{ CI=true timeout 480 /t/sandbox_test 2>&1; echo "$?" >/tmp/sandbox_test.status; } | sed 's/^/  | /'
status=$(cat /tmp/sandbox_test.status)
if [ "$status" = 0 ]; then
  echo "QVM ok sandbox_table"
else
  echo "QVM FAIL sandbox_table: status $status"
fi

random_load=
[ "$qvm_random_load" = 1 ] && random_load=--random-load
/t/kernel_check /t/quorvel "$qvm_long_bits" $random_load

# A figure, never a check: what the filter adds per call here (emulated, so slow).
if [ -x /t/sandbox_cost ]; then
  /t/sandbox_cost 2000 2>&1 | sed 's/^/QVM figure sandbox_cost: /'
fi
echo "QVM done"
poweroff -f
