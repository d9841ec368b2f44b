#!/bin/sh
# The layout of the program's and the unit tests' C++ is .clang-format's: a file that
# clang-format would change fails, with the places it names.
#   layout_check.sh SOURCE_DIR
set -eu
. "$1/tests/lib/need_tool.sh"
need_tool clang-format
cd "$1"
clang-format --dry-run --Werror src/*.cpp src/*.h tests/unit/*.cpp
echo "layout: as .clang-format has it"
