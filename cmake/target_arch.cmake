# QUORVEL_ARCH: what the C++ compiler builds for (x86_64, i386, aarch64, arm or
# other), read from its predefined macros: the target's, not the host's, so that a
# native build on an ARM machine and a cross build choose the same flags.
include(CheckCXXSourceCompiles)
set(QUORVEL_ARCH other)
foreach(arch_macro IN ITEMS x86_64:__x86_64__ i386:__i386__ aarch64:__aarch64__ arm:__arm__)
  string(REPLACE ":" ";" arch_macro ${arch_macro})
  list(GET arch_macro 0 arch)
  list(GET arch_macro 1 macro)
  check_cxx_source_compiles("#if !defined(${macro})\n#error\n#endif\nint main() {}"
                            QUORVEL_TARGET_IS_${arch})
  if(QUORVEL_TARGET_IS_${arch})
    set(QUORVEL_ARCH ${arch})
    break()
  endif()
endforeach()
