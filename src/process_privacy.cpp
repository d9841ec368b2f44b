/*
 * Clears the dumpable flag, then zeroes the soft and hard core limits together.
 */
#include "process_privacy.h"

#include <sys/prctl.h>
#include <sys/resource.h>

bool make_process_private()
{
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0)
        return false;
    const rlimit no_core{0, 0};
    return ::setrlimit(RLIMIT_CORE, &no_core) == 0;
}
