# Shared by the cross toolchain files (cmake/toolchain-*.cmake), which set
# QUORVEL_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR and QUORVEL_CROSS_EMULATOR first, and
# QUORVEL_CROSS_GLIBC_ARCH where multiarch can't install the architecture's glibc.
#
# Debian's cross compiler (g++-TRIPLET) comes with a glibc of its own
# (libc6-dev-ARCH-cross), older than the security-updated libc6-dev:ARCH that
# multiarch installs in /usr/include/TRIPLET and /usr/lib/TRIPLET. A static executable
# keeps its C library (the resolver among it) for good, so it is built with the
# latter, as the x86 executables are: the compiler's own search list is replaced
# (-nostdinc) by the cross libstdc++'s headers (libstdc++.a and libgcc.a still come
# from the cross compiler), the compiler's own headers and then the multiarch glibc's
# and kernel's; start files and libc.a are looked for in /usr/lib/TRIPLET first (-B, -L).
# tests/build/cross_glibc.sh checks, from the linker's trace, which files went in.
#
# armel and s390x: Debian 12's libc6 of these is a point release behind the machine's
# (the security archive no longer carries them), and multiarch can't install two
# versions side by side. Their glibc is fetched and unpacked into the build directory
# instead (cmake/fetch_glibc.sh), the newest Debian has for them, and the same search
# list points there; the linker's sysroot too, so that CMake's own checks, which link
# dynamically, find libc.so's members there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${QUORVEL_CROSS_TRIPLET}-g++)
set(CMAKE_C_COMPILER ${QUORVEL_CROSS_TRIPLET}-gcc)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE quorvel_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE quorvel_gcc_found)
if(NOT quorvel_gcc_found EQUAL 0 OR NOT IS_DIRECTORY "${quorvel_gcc_include}")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} not found: install g++-${QUORVEL_CROSS_TRIPLET}"
                      " (bash scripts/deps.sh does)")
endif()
set(quorvel_glibc_root "")
if(QUORVEL_CROSS_GLIBC_ARCH)
  # Set once by the top-level configuration, then handed to CMake's checks, whose
  # build directories are others.
  if(NOT QUORVEL_GLIBC_ROOT)
    set(QUORVEL_GLIBC_ROOT ${CMAKE_BINARY_DIR}/glibc-${QUORVEL_CROSS_GLIBC_ARCH})
  endif()
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_GLIBC_ROOT)
  if(NOT EXISTS ${QUORVEL_GLIBC_ROOT}/.debs/libc6-dev.source)
    execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/fetch_glibc.sh ${QUORVEL_CROSS_GLIBC_ARCH}
                            ${QUORVEL_GLIBC_ROOT} RESULT_VARIABLE quorvel_fetched)
    if(NOT quorvel_fetched EQUAL 0)
      message(FATAL_ERROR " quorvel: no glibc of ${QUORVEL_CROSS_GLIBC_ARCH} in ${QUORVEL_GLIBC_ROOT}")
    endif()
  endif()
  set(quorvel_glibc_root ${QUORVEL_GLIBC_ROOT})
endif()
set(quorvel_cxx /usr/${QUORVEL_CROSS_TRIPLET}/include/c++/12)
set(quorvel_c_flags -nostdinc -isystem ${quorvel_gcc_include}
    -isystem ${quorvel_glibc_root}/usr/include/${QUORVEL_CROSS_TRIPLET} -isystem ${quorvel_glibc_root}/usr/include)
set(quorvel_cxx_flags -nostdinc -isystem ${quorvel_cxx} -isystem ${quorvel_cxx}/${QUORVEL_CROSS_TRIPLET}
    -isystem ${quorvel_cxx}/backward ${quorvel_c_flags})
list(JOIN quorvel_c_flags " " CMAKE_C_FLAGS_INIT)
list(JOIN quorvel_cxx_flags " " CMAKE_CXX_FLAGS_INIT)
set(quorvel_glibc_lib ${quorvel_glibc_root}/usr/lib/${QUORVEL_CROSS_TRIPLET})
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B${quorvel_glibc_lib}/ -L${quorvel_glibc_lib}")
if(quorvel_glibc_root)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--sysroot=${quorvel_glibc_root}")
endif()

# Tests run the executables through qemu-user (no binfmt entry needed): ctest puts
# the emulator before every test command that is a target of the build, and the
# end-to-end scripts get it as QUORVEL_EMULATOR (quorvel_add_e2e).
# With QUORVEL_CROSS_EMULATOR_CPU, the CPU qemu-user emulates is that one (QEMU_CPU)
# for every test: ctest's commands through env, the scripts with it in their
# environment (QUORVEL_EMULATOR_ENVIRONMENT, quorvel_add_e2e).
find_program(QUORVEL_EMULATOR_PATH ${QUORVEL_CROSS_EMULATOR})
if(QUORVEL_EMULATOR_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_EMULATOR_PATH})
  if(QUORVEL_CROSS_EMULATOR_CPU)
    set(QUORVEL_EMULATOR_ENVIRONMENT QEMU_CPU=${QUORVEL_CROSS_EMULATOR_CPU})
    set(CMAKE_CROSSCOMPILING_EMULATOR env ${QUORVEL_EMULATOR_ENVIRONMENT} ${QUORVEL_EMULATOR_PATH})
  endif()
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
