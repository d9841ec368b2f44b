// RUNNING_ON_VALGRIND: true under valgrind, whose own calls and files in the process the
// confinement stages (landlock.h, sandbox.h) would refuse, so they are left out there.
// From the valgrind package's header; without it the build works, but the executable
// can't tell, and valgrind is stopped by them.
#pragma once

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif
