#include "personality.h"

#include <sys/personality.h>
#include <unistd.h>

bool drop_read_implies_exec(char** argv)
{
    const int current = ::personality(0xffffffff); // asks, changes nothing
    if (current < 0)
        return false;
    if (!(current & READ_IMPLIES_EXEC))
        return true;
    if (::personality(static_cast<unsigned long>(current & ~READ_IMPLIES_EXEC)) < 0)
        return false;
    // The flag is clear now, so the program started here never comes back to this.
    ::execve("/proc/self/exe", argv, environ);
    return false;
}
