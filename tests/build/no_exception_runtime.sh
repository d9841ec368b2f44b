#!/bin/sh
# no_exception_runtime.sh EXECUTABLE
# The executables are built without exceptions; a library call whose error path
# throws (std::visit, std::string_view::substr, ...) would still link the C++
# exception run-time and its demangler, about 120 KiB of text, into every copy.
. "${0%/*}/../lib/need_tool.sh"
need_tool nm
symbols=$(nm "$1") || { echo "nm failed"; exit 1; }
found=$(printf '%s\n' "$symbols" | grep -E ' (__cxa_throw|__gxx_personality_v0)$') || exit 0
echo "the C++ exception run-time is linked in:"; echo "$found"; exit 1
