#!/bin/sh
# lint.sh PAGE
# Any warning from either formatter fails the check; a missing formatter skips it
# (status 77), or fails it under CI=true.
. "${0%/*}/../tests/lib/need_tool.sh"
need_tool groff mandoc
status=0
out=$( { groff -ww -z -man "$1"; mandoc -T lint -W warning "$1"; } 2>&1 ) || status=$?
if [ -n "$out" ] || [ "$status" != 0 ]; then
  printf '%s\n' "$out"; exit 1
fi
