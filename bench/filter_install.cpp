// How long the kernel takes to install each of the sandbox's filters, each as the only
// filter of its process, as the program has them: the lookup's in the lookup's process,
// the tunnel's in the main process; and a filter of one instruction, the floor. In
// rounds, each install in a child of its own; prints microseconds per install (median
// and the spread of the rounds) and each filter's length. A program that prints
// figures, never a test.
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

enum which { lookup, tunnel, floor, which_count };
const char* const names[which_count] = {"lookup filter (the lookup's process)",
                                        "tunnel filter (the main process)",
                                        "one instruction (the floor)"};

sock_filter allow_all[] = {{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW}};

double now_us()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The filters as sandbox.cpp builds them; standard output stands for the lookup's
// answer pipe and for the tunnel's standard output.
filter_program build(which w)
{
    if (w == lookup) {
        call_rule rules[lookup_rule_capacity];
        return filter_program::allowing(lookup_rules_for(true, rules),
                                        descriptor_values{{-1, -1, -1, -1, -1, -1, 1}});
    }
    const int proxy = ::socket(AF_INET, SOCK_STREAM, 0);
    return filter_program::allowing(tunnel_calls, descriptor_values{{0, 1, 2, proxy, -1, -1, -1}});
}

// Microseconds that one install of w took in a child of its own; negative on failure.
double install_in_child(which w)
{
    int results[2];
    if (::pipe(results) < 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The time goes out on standard output, which both filters let it write.
        if (::dup2(results[1], STDOUT_FILENO) < 0)
            _exit(1);
        filter_program filter = build(w);
        sock_fprog program = w == floor ? sock_fprog{1, allow_all} : filter.program();
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
            _exit(1);
        const double start = now_us();
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) < 0)
            _exit(2);
        const double took = now_us() - start;
        _exit(::write(STDOUT_FILENO, &took, sizeof took) == sizeof took ? 0 : 3);
    }
    ::close(results[1]);
    double took = -1;
    if (::read(results[0], &took, sizeof took) != sizeof took) // a pipe: one write, one read
        took = -1;
    ::close(results[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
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
        for (int w = 0; w < which_count; ++w) {
            per_round[w][r] = install_in_child(static_cast<which>(w));
            if (per_round[w][r] < 0) {
                std::fprintf(stderr, "an install of the %s failed (is seccomp refused here?)\n",
                             names[w]);
                return 1;
            }
        }
    }
    const std::size_t lengths[which_count] = {build(lookup).size(), build(tunnel).size(), 1};
    std::printf("%-38s %12s %8s %8s %8s\n", "us per install, rounds of one each", "instructions",
                "median", "p10", "p90");
    for (int w = 0; w < which_count; ++w) {
        double* t = per_round[w];
        std::sort(t, t + rounds);
        std::printf("%-38s %12zu %8.1f %8.1f %8.1f\n", names[w], lengths[w], t[rounds / 2],
                    t[rounds / 10], t[rounds * 9 / 10]);
    }
    return 0;
}
