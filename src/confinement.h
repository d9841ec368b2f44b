// What came of entering one stage of confinement (Landlock, either seccomp filter).
#pragma once

enum class confinement_outcome {
    entered,
    // The kernel or a container does not allow it (for a filter: EINVAL, ENOSYS,
    // EACCES, EPERM, ENOMEM, or i386 or s390x without the direct socket calls, Linux
    // before 4.3; for Landlock: none, turned off, or stacked full): the program runs
    // as before.
    refused,
    // Left out by design: under valgrind (which makes calls and opens files of its own
    // in the process), in sanitizer builds, and for a filter on an architecture
    // without tables.
    left_out,
    // Setting it up failed otherwise; errno says why.
    failed,
    // The filter could not be built from its table: a fault in this build, not the
    // kernel's doing, and errno is not set (filter_program::fault() says which).
    unbuildable,
};
