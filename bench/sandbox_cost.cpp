// What the sandbox's filters add to a system call: times a few allowed calls, each
// many times, in rounds without and inside the tunnel's filter (each round a child of its
// own), and prints nanoseconds per call, the median of the rounds. A program that
// prints figures, never a test.
//
//   build/bench/sandbox_cost [CALLS_PER_ROUND]        (and sandbox_cost-i386)

#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int rounds = 7;


struct measured_call {
    const char* what;
    bool (*make)(); // one call; false when it failed
};

// Each round's child has a pipe as standard input and output, the descriptors the
// relay reads and writes. The filter finds a call by a binary search over the
// table's numbers, then tries its rules in order (fcntl has three). A kernel caches a
// filter's verdict only for calls that it allows whatever their arguments (Linux 5.11
// on), which here is none of these but clock_gettime.
const measured_call calls[] = {
    {"write 1 byte to a pipe, read it back (2 calls)",
     [] {
         char c = 'x';
         return ::write(STDOUT_FILENO, &c, 1) == 1 && ::read(STDIN_FILENO, &c, 1) == 1;
     }},
    {"fcntl F_GETPIPE_SZ (an argument rule)",
     [] { return ::fcntl(STDIN_FILENO, F_GETPIPE_SZ) > 0; }},
    {"close of no descriptor (a late rule)",
     [] { return ::close(-1) < 0 && errno == EBADF; }},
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

// One round, in a child of its own, with or without the filter: nanoseconds per call
// of each measured call. False when the round failed.
bool run_round(bool filtered, long count, double (&ns)[call_count])
{
    int results[2];
    if (::pipe(results) < 0)
        return false;
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::close(results[0]);
        int ends[2];
        if (::pipe(ends) < 0 || ::dup2(ends[0], STDIN_FILENO) < 0 || ::dup2(ends[1], STDOUT_FILENO) < 0)
            _exit(1);
        // The tunnel's filter, as the main process has it.
        if (filtered && enter_tunnel_sandbox(tunnel_descriptors{results[1]}) != confinement_outcome::entered)
            _exit(1);
        for (int i = 0; i < call_count; ++i) {
            const double start = now_ns();
            for (long n = 0; n < count; ++n)
                if (!calls[i].make())
                    _exit(2);
            ns[i] = (now_ns() - start) / static_cast<double>(count);
        }
        _exit(::write(results[1], ns, sizeof ns) == sizeof ns ? 0 : 3);
    }
    ::close(results[1]);
    const bool whole = ::read(results[0], ns, sizeof ns) == sizeof ns; // a pipe: one write, one read
    ::close(results[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return whole && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(double* values, int n)
{
    std::sort(values, values + n);
    return values[n / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 200000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: sandbox_cost [CALLS_PER_ROUND]\n");
        return 1;
    }
    // Rounds without and with the filter take turns, so that a change in the
    // machine's load falls on both alike.
    double per_round[2][call_count][rounds];
    for (int r = 0; r < rounds; ++r) {
        for (int filtered = 0; filtered < 2; ++filtered) {
            double ns[call_count];
            if (!run_round(filtered, count, ns)) {
                std::fprintf(stderr, "a round %s the filter failed (is seccomp refused here?)\n",
                             filtered ? "with" : "without");
                return 1;
            }
            for (int i = 0; i < call_count; ++i)
                per_round[filtered][i][r] = ns[i];
        }
    }
    std::printf("%-50s %9s %9s %9s\n", "ns per call, median of 7 rounds each", "without",
                "filter", "added");
    for (int i = 0; i < call_count; ++i) {
        const double without = median(per_round[0][i], rounds);
        const double with = median(per_round[1][i], rounds);
        std::printf("%-50s %9.1f %9.1f %9.1f\n", calls[i].what, without, with, with - without);
    }
    return 0;
}
