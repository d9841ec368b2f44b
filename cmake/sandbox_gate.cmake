# QUORVEL_WITH_SANDBOX: whether the program confines itself (the system-call filters
# and Landlock). The filters need a table of the target architecture's calls
# (src/sandbox_arch.h says which have one); without one the program would run
# unconfined, so configuring stops, unless the builder asks for exactly that with
# -DQUORVEL_SANDBOX=OFF, which the configuration then says once. Sanitizer builds
# leave the sandbox out: their run-time makes calls of its own (files for reports,
# memory for shadows) that the filters would refuse.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/../src)
# Compiled only: whether the table is there is the header's answer, not the linker's.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
check_cxx_source_compiles("#include \"sandbox_arch.h\"\n#if !defined(QUORVEL_FILTER_TABLES)\n#error\n#endif\nint main() {}"
                          QUORVEL_TARGET_HAS_TABLE)
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
unset(CMAKE_REQUIRED_INCLUDES)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE quorvel_target OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
string(TOLOWER "${quorvel_target} (${CMAKE_CXX_BYTE_ORDER})" quorvel_target)
string(REPLACE "_" "-" quorvel_target "${quorvel_target}")
# Each message is one line: CMake wraps a message's text unless it starts with a space.
if(QUORVEL_SANDBOX AND NOT QUORVEL_TARGET_HAS_TABLE)
  message(FATAL_ERROR " quorvel: no system-call filter table for ${quorvel_target}: "
                      "configure with -DQUORVEL_SANDBOX=OFF to build it unconfined")
endif()
if(NOT QUORVEL_SANDBOX)
  message(WARNING " quorvel: built unconfined (QUORVEL_SANDBOX=OFF): no system-call filter, "
                  "no Landlock")
endif()
if(QUORVEL_SANDBOX AND NOT QUORVEL_SANITIZE)
  set(QUORVEL_WITH_SANDBOX ON)
else()
  set(QUORVEL_WITH_SANDBOX OFF)
endif()
