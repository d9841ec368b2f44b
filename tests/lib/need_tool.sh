# A tool that a shell test or suite needs; sourced, POSIX sh.
#
#   . tests/lib/need_tool.sh
#   need_tool readelf
#
# need_tool NAME... returns when every NAME is a command; else it prints "NAME not
# installed" and ends the script as skipped, with status 77 (ctest's tests are
# registered with SKIP_RETURN_CODE 77), or with $skip_status when the script sets it
# (a suite of scripts/test.sh, for one, skips with 0). Under CI=true a missing tool
# fails the script instead (status 1): CI must run everything.
need_tool() {
  for need_tool_name in "$@"; do
    command -v "$need_tool_name" >/dev/null 2>&1 && continue
    if [ "${CI:-}" = true ]; then
      echo "FAILED: $need_tool_name not installed (a failure under CI=true)"
      exit 1
    fi
    echo "skipped: $need_tool_name not installed"
    exit "${skip_status:-77}"
  done
}
