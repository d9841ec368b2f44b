#!/bin/sh
# no_exception_runtime.sh EXECUTABLE
# The executables are built without exceptions; a library call whose error path
# throws (std::visit, std::string_view::substr, ...) would still link the C++
# exception run-time and its demangler, about 120 KiB of text, into every copy.
# Without nm the test is skipped, and fails under CI=true, as a missing tool does
# everywhere.
if ! command -v nm >/dev/null; then
  echo "nm not installed"; [ "${CI:-}" = true ] && exit 1; exit 77
fi
symbols=$(nm "$1") || { echo "nm failed"; exit 1; }
found=$(printf '%s\n' "$symbols" | grep -E ' (__cxa_throw|__gxx_personality_v0)$') || exit 0
echo "the C++ exception run-time is linked in:"; echo "$found"; exit 1
