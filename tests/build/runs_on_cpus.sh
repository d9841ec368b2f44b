#!/bin/sh
# runs_on_cpus.sh EMULATOR EXECUTABLE CPU...
# The executable runs on each CPU that qemu-user emulates (-cpu): it prints its usage
# and ends with 255, as anywhere. The armel build is for ARMv5TE and later; a flag
# that asked for a newer instruction set would end it with SIGILL on the older CPUs.
emulator=$1 exe=$2
shift 2
failed=0
for cpu in "$@"; do
  status=0
  out=$("$emulator" -cpu "$cpu" "$exe" 2>&1) || status=$?
  case $status:$out in
    "255:quorvel "*"usage: quorvel "*) echo "$cpu: usage, status 255" ;;
    *) echo "$cpu: status $status: $out"; failed=1 ;;
  esac
done
exit $failed
