#!/bin/sh
# link_trace.sh BUILD_DIR TARGET
# Prints the files the linker takes into TARGET (start files, archives, objects), one
# a line, as absolute paths without "..": the target's link command of BUILD_DIR,
# run again into a temporary file with the linker's --trace. scripts/package.sh names
# the packages these came from in Built-Using; cross_glibc.sh checks where they are.
dir=$1 target=$2
command=$(cat "$dir/CMakeFiles/$target.dir/link.txt") || exit 1
out=$(mktemp) && log=$(mktemp) || exit 1
trap 'rm -f "$out" "$log"' EXIT
case $command in
  *" -o $target "*) ;;
  *) echo "link_trace.sh: no \"-o $target\" in $dir/CMakeFiles/$target.dir/link.txt" >&2; exit 1 ;;
esac
traced=$(cd "$dir" && eval "${command%% -o "$target" *} -o \"\$out\" ${command#* -o "$target" } -Wl,--trace" 2>"$log") \
  || { cat "$log" >&2; echo "link_trace.sh: the link of $target failed" >&2; exit 1; }
printf '%s\n' "$traced" | while read -r file; do
  case $file in
    /*) [ -f "$file" ] && realpath "$file" ;;
    *) [ -f "$dir/$file" ] && realpath "$dir/$file" ;;
  esac
done | sort -u
