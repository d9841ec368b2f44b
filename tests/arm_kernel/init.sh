#!/bin/busybox sh
# PID 1 of the kernel test VMs (tests/arm_kernel/vm.py): busybox, the build's
# executables in /t, the result lines on the console (QVM ok|FAIL|figure ...), then
# power off. The kernel's command line gives qvm_long_bits and qvm_random_load.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t devtmpfs dev /dev
ip link set lo up
echo "QVM kernel: $(uname -r) $(uname -m)"

# run_test NAME COMMAND...: the command's lines go to the console as they come (the host
# shows them when something fails), then its result line. Here, in a real kernel, a
# test that skips (status 77, or GoogleTest's SKIPPED) fails: what makes them skip,
# qemu-user (no seccomp filter, a 4-byte TCP_INFO), is not here. A test that hangs is
# ended by timeout, so that the checks after it still run.
run_test() {
  name=$1
  shift
  { timeout 1200 "$@" 2>&1; echo "$?" >"/tmp/$name.status"; } | tee "/tmp/$name.log" | sed 's/^/  | /'
  status=$(cat "/tmp/$name.status")
  if [ "$status" != 0 ]; then
    echo "QVM FAIL $name: status $status"
  elif grep -q '^\[  SKIPPED \]' "/tmp/$name.log"; then
    echo "QVM FAIL $name: a test skipped"
  else
    echo "QVM ok $name"
  fi
}
# The filter's table (tests/unit/sandbox_test.cpp).
run_test sandbox_table env CI=true /t/sandbox_test
run_test unit_tests /t/unit_tests

random_load=
[ "$qvm_random_load" = 1 ] && random_load=--random-load
/t/kernel_check /t/quorvel "$qvm_long_bits" $random_load

# A figure, never a check: what the filter adds per call here (emulated, so slow).
if [ -x /t/sandbox_cost ]; then
  /t/sandbox_cost 2000 2>&1 | sed 's/^/QVM figure sandbox_cost: /'
fi
echo "QVM done"
poweroff -f
