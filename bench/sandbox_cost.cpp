// What the sandbox's filter adds to a system call: times a few allowed calls, each
// many times, first without the filter, then inside it, and prints nanoseconds per
// call (the median of several rounds). A program that prints figures, never a test.
//
//   build/bench/sandbox_cost [CALLS_PER_ROUND]        (and sandbox_cost-i386)

#include "sandbox.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int rounds = 7;

int pipe_ends[2];
void* page;

struct measured_call {
    const char* what;
    bool (*make)(); // one call; false when it failed
};

// The rules are tried in order: read and write match among the first, fcntl in a rule
// of its own after the plain calls, mprotect in the last rule. A kernel that caches
// the filter's verdict for calls allowed whatever their arguments (Linux 5.11 on)
// runs no filter at all for read and write.
const measured_call calls[] = {
    {"write 1 byte to a pipe, read it back (2 calls)",
     [] {
         char c = 'x';
         return ::write(pipe_ends[1], &c, 1) == 1 && ::read(pipe_ends[0], &c, 1) == 1;
     }},
    {"fcntl F_GETPIPE_SZ (an argument rule)",
     [] { return ::fcntl(pipe_ends[0], F_GETPIPE_SZ) > 0; }},
    {"mprotect PROT_READ (the last rule)",
     [] { return ::mprotect(page, 4096, PROT_READ) == 0; }},
    {"clock_gettime by the call",
     [] {
         timespec t{};
         return ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t) == 0;
     }},
};
constexpr int call_count = sizeof calls / sizeof calls[0];

double now_ns()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t); // the vDSO: no system call
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Nanoseconds per call of c, the median of the rounds.
double ns_per_call(const measured_call& c, long count)
{
    double per_round[rounds];
    for (double& ns : per_round) {
        const double start = now_ns();
        for (long i = 0; i < count; ++i) {
            if (!c.make()) {
                std::fprintf(stderr, "%s failed\n", c.what);
                std::exit(1);
            }
        }
        ns = (now_ns() - start) / static_cast<double>(count);
    }
    std::sort(per_round, per_round + rounds);
    return per_round[rounds / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 200000;
    page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (count <= 0 || ::pipe(pipe_ends) < 0 || page == MAP_FAILED) {
        std::fprintf(stderr, "usage: sandbox_cost [CALLS_PER_ROUND]\n");
        return 1;
    }
    double without[call_count];
    for (int i = 0; i < call_count; ++i)
        without[i] = ns_per_call(calls[i], count);
    // Printed before the filter: stdout's first output asks fstat (through a path
    // call, newfstatat or statx) how to buffer, which the filter refuses.
    std::printf("%-50s %9s %9s %9s\n", "ns per call (median of 7 rounds)", "without", "filter",
                "added");
    std::fflush(stdout);
    if (enter_sandbox() != sandbox_outcome::entered) {
        std::fprintf(stderr, "the sandbox was not entered: nothing to compare\n");
        return 1;
    }
    for (int i = 0; i < call_count; ++i) {
        const double with = ns_per_call(calls[i], count);
        std::printf("%-50s %9.1f %9.1f %9.1f\n", calls[i].what, without[i], with, with - without[i]);
    }
    return 0;
}
