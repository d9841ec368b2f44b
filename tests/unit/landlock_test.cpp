// Landlock's first stage, each case in a forked child (a process can't leave Landlock or
// a seccomp filter): where the kernel has it, what name lookup reads stays readable and
// nothing else is; where it lacks it or refuses it, the program runs as before, and any
// other failure is a failure. The kernel's answers are made with a seccomp filter of the
// test's own.
#include "landlock.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t some_port = 3128;

// Runs check in a child; its exit status: 0 when every expectation held, else the
// number of the first that failed.
template <typename Check>
int in_child(Check check)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(check());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Makes system call nr fail with error from here on.
bool fail_call(long nr, int error)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof code / sizeof code[0], code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

bool can_open(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

bool kernel_has_landlock()
{
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* ..._VERSION */) >= 1;
}

TEST(Landlock, WhatNameLookupReadsStaysReadableAndNothingElse)
{
    if (!kernel_has_landlock())
        GTEST_SKIP() << "the kernel has no Landlock";
    const int failed = in_child([] {
        if (enter_landlock(some_port) != confinement_outcome::entered)
            return 1;
        if (!can_open("/etc/hosts") || !can_open("/etc/nsswitch.conf"))
            return 2;
        if (can_open("/etc/passwd") || errno != EACCES)
            return 3;
        if (mkdir("/tmp/quorvel-landlock-test-never-made", 0700) == 0 || errno != EACCES)
            return 4;
        return 0;
    });
    EXPECT_EQ(failed, 0);
}

TEST(Landlock, RunsAsBeforeWhereTheKernelLacksOrRefusesIt)
{
    // Each case: the call that fails, its error, and the outcome expected.
    struct refusal_case {
        long call;
        int error;
        confinement_outcome outcome;
    };
    const refusal_case cases[] = {
        {SYS_landlock_create_ruleset, ENOSYS, confinement_outcome::refused},     // none
        {SYS_landlock_create_ruleset, EOPNOTSUPP, confinement_outcome::refused}, // turned off
        {SYS_landlock_restrict_self, E2BIG, confinement_outcome::refused},       // stacked full
        {SYS_landlock_restrict_self, EPERM, confinement_outcome::failed},
        {SYS_landlock_add_rule, EINVAL, confinement_outcome::failed},
    };
    if (!kernel_has_landlock())
        GTEST_SKIP() << "the kernel has no Landlock";
    for (const refusal_case& c : cases) {
        const int failed = in_child([&c] {
            if (!fail_call(c.call, c.error))
                return 1;
            const confinement_outcome outcome = enter_landlock(some_port);
            if (outcome != c.outcome)
                return 2;
            if (outcome == confinement_outcome::failed && errno != c.error)
                return 3;
            // Refused: nothing is confined.
            if (outcome == confinement_outcome::refused && !can_open("/etc/passwd"))
                return 4;
            return 0;
        });
        EXPECT_EQ(failed, 0) << "call " << c.call << " error " << c.error;
    }
}

} // namespace
