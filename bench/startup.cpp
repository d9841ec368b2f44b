// Start-up: whole runs of a tunnel client, timed from just before posix_spawn to its
// exit, in rounds that take turns: the reference client (bench/reference_client.cpp)
// to the proxy's dotted address and to its name (localhost, which it looks up itself),
// then quorvel to the same two. Each run sends one byte to benchd's echo ('E') and
// reads the answer. Prints each kind's median and its difference to the reference
// client given the proxy the same way, within each round (median, 10th and 90th
// percentile), and quorvel by name against the reference client to the dotted address,
// in microseconds. Figures only.
//
//   startup ROUNDS PROXY_PORT DEST_PORT REFERENCE QUORVEL

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

double now_us()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One whole run of argv; its microseconds, or a negative number when it failed.
double timed_run(std::vector<std::string> args)
{
    int in[2], out[2];
    if (::pipe(in) < 0 || ::pipe(out) < 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const double start = now_us();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    char answer = 0;
    const bool echoed = spawned == 0 && ::write(in[1], "E", 1) == 1 && ::read(out[0], &answer, 1) == 1;
    ::close(in[1]);
    int status = 0;
    if (spawned == 0)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    const double took = now_us() - start;
    ::close(out[0]); // after the exit, as ssh reads to the end: no SIGPIPE for a late write
    if (echoed && answer == 'E' && WIFEXITED(status))
        return took;
    std::fprintf(stderr, "startup: %s: spawn %d, echo %d, answer %d, wait status %#x\n",
                 argv[0], spawned, echoed, answer, static_cast<unsigned>(status));
    return -1;
}

double at(std::vector<double> v, double fraction)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(v.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6 || std::atoi(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: startup ROUNDS PROXY_PORT DEST_PORT REFERENCE QUORVEL\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const std::string proxy_port = argv[2], dest_port = argv[3];
    constexpr int kind_count = 4;
    const std::vector<std::string> kinds[kind_count] = {
        {argv[4], "127.0.0.1", proxy_port, "127.0.0.1", dest_port},
        {argv[4], "localhost", proxy_port, "127.0.0.1", dest_port},
        {argv[5], "127.0.0.1", proxy_port, "127.0.0.1", dest_port},
        {argv[5], "localhost", proxy_port, "127.0.0.1", dest_port},
    };
    const char* names[kind_count + 1] = {"reference client, dotted", "reference client, by name",
                                         "quorvel, dotted", "quorvel, by name",
                                         "quorvel by name - ref. dotted"};
    // The run each kind is measured against: the reference client given the same form.
    const int baseline[kind_count + 1] = {0, 1, 0, 1, 0};
    std::vector<double> runs[kind_count + 1], over[kind_count + 1];
    int failed = 0;
    for (int r = 0; r < rounds; ++r) {
        double us[kind_count + 1];
        bool whole = true;
        for (int k = 0; k < kind_count; ++k)
            if ((us[k] = timed_run(kinds[k])) < 0) {
                std::fprintf(stderr, "startup: a run of %s failed; its round is left out\n",
                             names[k]);
                whole = false;
            }
        if (!whole) {
            if (++failed > rounds / 10)
                return 1;
            continue;
        }
        us[kind_count] = us[3];
        for (int k = 0; k <= kind_count; ++k) {
            runs[k].push_back(us[k]);
            over[k].push_back(us[k] - us[baseline[k]]);
        }
    }
    std::printf("start-up, us, %d rounds        median  over the reference: median    p10    p90\n",
                rounds - failed);
    for (int k = 0; k <= kind_count; ++k)
        std::printf("%-30s %7.0f %28.0f %6.0f %6.0f\n", names[k], at(runs[k], 0.5),
                    at(over[k], 0.5), at(over[k], 0.1), at(over[k], 0.9));
    return 0;
}
