#!/bin/sh
# check_hardening.sh EXECUTABLE [static|static-fixed|dynamic]
# Reads an executable's ELF headers as a reviewer would and fails on any missing
# hardening: a PIE (type DYN, no text relocations), static (no interpreter, no
# DT_NEEDED) unless "dynamic" is given, full RELRO (PT_GNU_RELRO and BIND_NOW), a
# stack that is not executable, and FORTIFY's checked calls. "static-fixed" is the
# static executable at a fixed address of a C library without static PIEs (armhf,
# armel, ppc64el): type EXEC, no dynamic section at all (nothing bound late), and
# the GOT inside PT_GNU_RELRO, which the C library's start makes read-only. FORTIFY needs the
# symbol table, so this reads the build's executable, not the stripped one of the
# package. A missing readelf skips the test (status 77), and fails it under CI=true.
exe=$1 linking=${2:-static}
. "${0%/*}/../lib/need_tool.sh"
need_tool readelf
[ -f "$exe" ] || { echo "no such file: $exe"; exit 1; }
failed=0
fail() { echo "$exe: $*"; failed=1; }

header=$(readelf -hW "$exe") && segments=$(readelf -lW "$exe") && dynamic=$(readelf -dW "$exe") \
  && symbols=$(readelf -sW "$exe") && sections=$(readelf -SW "$exe") || { echo "$exe: readelf failed"; exit 1; }

# got_in_relro: the .got section lies inside the PT_GNU_RELRO segment.
got_in_relro() {
  got=$(printf '%s\n' "$sections" | awk '{ sub(/^ *\[ *[0-9]+\]/, "") } $1 == ".got" { print "0x" $3, "0x" $5 }')
  relro=$(printf '%s\n' "$segments" | awk '$1 == "GNU_RELRO" { print $3, $6 }')
  [ -n "$got" ] && [ -n "$relro" ] || return 1
  # shellcheck disable=SC2086 # the four numbers, split
  set -- $got $relro
  [ $(($1)) -ge $(($3)) ] && [ $(($1 + $2)) -le $(($3 + $4)) ]
}

if [ "$linking" != dynamic ]; then
  ! printf '%s\n' "$segments" | grep -q '^ *INTERP ' || fail "has a program interpreter (PT_INTERP)"
fi
if [ "$linking" = static-fixed ]; then
  printf '%s\n' "$header" | grep -q '^ *Type: *EXEC ' || fail "not of type EXEC"
  ! printf '%s\n' "$segments" | grep -q '^ *DYNAMIC ' || fail "has a dynamic section (PT_DYNAMIC)"
  got_in_relro || fail "the GOT is not inside PT_GNU_RELRO"
else
  printf '%s\n' "$header" | grep -q '^ *Type: *DYN ' || fail "not of type DYN (not position-independent)"
  if [ "$linking" = static ]; then
    ! printf '%s\n' "$dynamic" | grep -q '(NEEDED)' || fail "needs shared libraries (DT_NEEDED)"
  fi
  ! printf '%s\n' "$dynamic" | grep -q '(TEXTREL)' || fail "has text relocations (DT_TEXTREL)"
  printf '%s\n' "$segments" | grep -q '^ *GNU_RELRO ' || fail "no PT_GNU_RELRO"
  printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS\) .*BIND_NOW|\(FLAGS_1\) .*Flags:.* NOW( |$)' \
    || fail "no BIND_NOW: part of the GOT stays writable"
fi
# The flags are the fields between the sizes and the alignment: "RW" or "RWE".
stack_flags=$(printf '%s\n' "$segments" \
  | awk '$1 == "GNU_STACK" { f = ""; for (i = 7; i < NF; i++) f = f $i; print f }')
case $stack_flags in
  "") fail "no PT_GNU_STACK: the stack would be executable" ;;
  *E*) fail "the stack is executable (PT_GNU_STACK $stack_flags)" ;;
esac
# Static: glibc's own string objects define __memcpy_chk and its kin next to memcpy,
# so they are there without FORTIFY too; any other __*_chk comes from a fortified
# call. Dynamic: the checked calls are imports (UND) of the dynamic symbol table.
libc_own='^__(memcpy|memmove|mempcpy|memset)_chk$'
[ "$linking" != dynamic ] || libc_own='^$'
if [ "$linking" != dynamic ] && ! printf '%s\n' "$symbols" | grep -q "Symbol table '.symtab'"; then
  fail "no symbol table (stripped?): FORTIFY can't be checked"
else
  # The name is the last field: ppc64el puts a "[<localentry>: 8]" before it.
  fortified=$(printf '%s\n' "$symbols" | awk '$4 == "FUNC" { sub(/@.*/, "", $NF); print $NF }' \
    | grep -E '^__[a-z][a-z_0-9]*_chk$' | grep -Ev "$libc_own" | sort -u)
  [ -n "$fortified" ] || fail "no FORTIFY functions (__*_chk) linked in"
fi
case $linking in
  static-fixed) kind="static, fixed address, GOT in RELRO" ;;
  *) kind="$linking PIE, full RELRO" ;;
esac
[ "$failed" = 0 ] && echo "$exe: $kind, stack not executable, FORTIFY:" $fortified
exit $failed
