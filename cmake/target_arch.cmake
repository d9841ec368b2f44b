# QUORVEL_ARCH: what the C++ compiler builds for (x86_64, i386, aarch64, arm, ppc64le,
# s390x or other), read from its predefined macros: the target's, not the host's, so
# that a native build on another machine and a cross build choose the same flags.
include(CheckCXXSourceCompiles)
set(QUORVEL_ARCH other)
foreach(arch_condition IN ITEMS "x86_64:defined(__x86_64__)" "i386:defined(__i386__)"
        "aarch64:defined(__aarch64__)" "arm:defined(__arm__)"
        "ppc64le:defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)" "s390x:defined(__s390x__)")
  string(REGEX REPLACE ":.*" "" arch "${arch_condition}")
  string(REGEX REPLACE "^[^:]*:" "" condition "${arch_condition}")
  check_cxx_source_compiles("#if !(${condition})\n#error\n#endif\nint main() {}"
                            QUORVEL_TARGET_IS_${arch})
  if(QUORVEL_TARGET_IS_${arch})
    set(QUORVEL_ARCH ${arch})
    break()
  endif()
endforeach()
