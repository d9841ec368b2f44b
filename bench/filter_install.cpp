// How long the kernel takes to install each of the sandbox's filters: in rounds, each a
// child of its own, the lookup's filter (its process's only one) with the tunnel's
// stacked on it, and the tunnel's alone, as the main process has it. Prints microseconds per install (median and
// the spread of the rounds) and each filter's length. A program that prints figures,
// never a test.
//
//   build/bench/filter_install [ROUNDS]        (and filter_install-i386)

#include "filter_program.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum which { lookup_alone, tunnel_alone, floor, which_count };
const char* const names[which_count] = {"lookup filter (its process's)", "tunnel filter (the main's)",
                                        "one instruction (the floor)"};

sock_filter allow_all[] = {{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW}};

double now_us()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

filter_program tunnel_filter()
{
    const int proxy = ::socket(AF_INET, SOCK_STREAM, 0);
    return filter_program::allowing(tunnel_calls, descriptor_values{{0, 1, 2, proxy, -1, -1, -1}});
}

// As the lookup's process has it, its answer pipe standard output here.
filter_program lookup_filter()
{
    return filter_program::allowing(lookup_calls, descriptor_values{{-1, -1, -1, -1, -1, -1, 1}});
}

// Microseconds that PR_SET_SECCOMP took for program; negative when it failed.
double time_install(sock_fprog program)
{
    const double start = now_us();
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) < 0)
        return -1;
    return now_us() - start;
}

// One round in a child: the three times, or false.
bool run_round(double (&us)[which_count])
{
    int results[2];
    if (::pipe(results) < 0)
        return false;
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The results go out on standard output, which the tunnel's filter lets it write.
        if (::dup2(results[1], STDOUT_FILENO) < 0)
            _exit(1);
        ::close(results[0]);
        filter_program lookup = lookup_filter();
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
            _exit(1);
        // The tunnel's filter, and one of one instruction, with none before them.
        for (const which w : {tunnel_alone, floor}) {
            const pid_t alone = ::fork();
            if (alone == 0) {
                filter_program only = tunnel_filter();
                const double t = w == floor ? time_install({1, allow_all})
                                            : time_install(only.program());
                _exit(::write(STDOUT_FILENO, &t, sizeof t) == sizeof t ? 0 : 3);
            }
            int status = 0;
            if (alone < 0 || ::waitpid(alone, &status, 0) != alone || status != 0)
                _exit(2);
        }
        // The lookup's filter lets its process write only its answer: standard output here.
        us[lookup_alone] = time_install(lookup.program());
        _exit(::write(STDOUT_FILENO, us, sizeof us[0]) == sizeof us[0] ? 0 : 3);
    }
    ::close(results[1]);
    // The grandchildren's times come first; a pipe: one write, one read each.
    const bool whole = ::read(results[0], &us[tunnel_alone], sizeof us[0]) == sizeof us[0] &&
                       ::read(results[0], &us[floor], sizeof us[0]) == sizeof us[0] &&
                       ::read(results[0], us, sizeof us[0]) == sizeof us[0];
    ::close(results[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return whole && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::all_of(us, us + which_count, [](double t) { return t >= 0; });
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 101;
    if (rounds <= 0 || rounds > 10000) {
        std::fprintf(stderr, "usage: filter_install [ROUNDS]\n");
        return 1;
    }
    static double per_round[which_count][10000];
    for (int r = 0; r < rounds; ++r) {
        double us[which_count];
        if (!run_round(us)) {
            std::fprintf(stderr, "a round failed (is seccomp refused here?)\n");
            return 1;
        }
        for (int w = 0; w < which_count; ++w)
            per_round[w][r] = us[w];
    }
    filter_program lookup = lookup_filter();
    filter_program tunnel = tunnel_filter();
    const std::size_t lengths[which_count] = {lookup.size(), tunnel.size(), 1};
    std::printf("%-34s %12s %8s %8s %8s\n", "us per install, rounds of one each", "instructions",
                "median", "p10", "p90");
    for (int w = 0; w < which_count; ++w) {
        double* t = per_round[w];
        std::sort(t, t + rounds);
        std::printf("%-34s %12zu %8.1f %8.1f %8.1f\n", names[w], lengths[w], t[rounds / 2],
                    t[rounds / 10], t[rounds * 9 / 10]);
    }
    return 0;
}
