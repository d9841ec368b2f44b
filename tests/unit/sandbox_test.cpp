// The sandbox's filter, call by call, on the architecture it is built for: each row
// runs in a child of its own, which enters the sandbox and makes one call. An allowed
// call must work; a refused one must end the child with the documented line on
// standard error and status 255, without running. Then the kernel's refusals, made by
// a filter of the test's own as a container's would be: the program must go on
// without the sandbox.
//
// A program of its own rather than a GoogleTest case, so that it is built for i386
// too (there is no i386 GoogleTest here). Exits 0 when every row holds, 1 otherwise,
// and 77 (skipped) where the kernel refuses a filter, unless CI=true.

#include "direct_calls.h"
#include "sandbox.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int skip_status = 77;
constexpr int entered_not = 76; // the child's status when the sandbox was not entered

#if defined(__x86_64__)
constexpr const char* own_abi = "x86-64";
constexpr long mmap_call = SYS_mmap;
constexpr long fcntl_call = SYS_fcntl;
#else
constexpr const char* own_abi = "i386";
constexpr long mmap_call = SYS_mmap2;
constexpr long fcntl_call = SYS_fcntl64;
#endif

// What a row's call works on, made before the sandbox is entered.
struct resources {
    int pipe_in[2];   // holds a byte to read
    int pipe_out[2];  // empty, to write to
    int pair[2];      // a connected socket pair
    int tcp = -1;     // a TCP socket, not connected
    int file = -1;    // a regular file
    void* page = nullptr;
    pid_t self = 0;
};

bool prepare(resources& r)
{
    if (::pipe(r.pipe_in) < 0 || ::pipe(r.pipe_out) < 0 || ::write(r.pipe_in[1], "x", 1) != 1 ||
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, r.pair) < 0)
        return false;
    r.tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    char name[] = "/tmp/quorvel-sandbox-test-XXXXXX";
    r.file = ::mkstemp(name);
    if (r.file >= 0)
        ::unlink(name);
    r.page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    r.self = ::getpid();
    return r.tcp >= 0 && r.file >= 0 && r.page != MAP_FAILED;
}

using call = bool (*)(resources&); // true when the call did what it should

const sockaddr_in loopback_port_1 = [] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}();

struct row {
    const char* what;
    call make_call;
    long refused_number; // -1: allowed; else the number the refusal names
    const char* refused_abi = own_abi;
};

// An x86-64 process making the i386 getpid (20) through int 0x80.
#if defined(__x86_64__)
bool i386_getpid(resources&)
{
    long result = 20;
    asm volatile("int $0x80" : "+a"(result) : : "memory");
    return result > 0;
}
#endif

const row rows[] = {
    // Allowed: what the handshake and the relay do.
    {"read", [](resources& r) { char c; return ::read(r.pipe_in[0], &c, 1) == 1; }, -1},
    {"write", [](resources& r) { return ::write(r.pipe_out[1], "y", 1) == 1; }, -1},
    {"poll", [](resources& r) { pollfd p{r.pipe_in[0], POLLIN, 0}; return ::poll(&p, 1, 0) == 1; }, -1},
    {"splice",
     [](resources& r) {
         return ::splice(r.pipe_in[0], nullptr, r.pipe_out[1], nullptr, 1, SPLICE_F_NONBLOCK) == 1;
     },
     -1},
    {"pipe2", [](resources&) { int ends[2]; return ::pipe2(ends, O_CLOEXEC) == 0; }, -1},
    {"close", [](resources& r) { return ::close(r.pipe_out[0]) == 0; }, -1},
    {"fstat of the descriptor", [](resources& r) { return direct_is_regular_file(r.file); }, -1},
    {"fcntl F_SETFL O_NONBLOCK", [](resources& r) { return ::fcntl(r.pair[0], F_SETFL, O_NONBLOCK) == 0; }, -1},
    {"fcntl F_GETPIPE_SZ", [](resources& r) { return ::fcntl(r.pipe_in[0], F_GETPIPE_SZ) > 0; }, -1},
    {"fcntl F_SETPIPE_SZ", [](resources& r) { return ::fcntl(r.pipe_in[0], F_SETPIPE_SZ, 8192) >= 8192; }, -1},
    {"send without an address",
     [](resources& r) { return direct_send(r.pair[0], "z", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1; }, -1},
    {"shutdown", [](resources& r) { return direct_shutdown(r.pair[0], SHUT_WR) == 0; }, -1},
    {"setsockopt TCP_NODELAY",
     [](resources& r) {
         const int one = 1;
         return direct_setsockopt(r.tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
     },
     -1},
    {"getsockopt TCP_INFO",
     [](resources& r) {
         tcp_info info{};
         socklen_t size = sizeof info;
         return direct_getsockopt(r.tcp, IPPROTO_TCP, TCP_INFO, &info, &size) == 0;
     },
     -1},
    {"clock_gettime by the call",
     [](resources&) { timespec t{}; return ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t) == 0; }, -1},
#if defined(__i386__)
    {"clock_gettime64 by the call",
     [](resources&) { long long t[2]{}; return ::syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, t) == 0; }, -1},
#endif
    {"restart_syscall with nothing to restart",
     [](resources&) { return ::syscall(SYS_restart_syscall) < 0 && errno == EINTR; }, -1},
    {"brk", [](resources&) { return ::syscall(SYS_brk, 0) != 0; }, -1},
    {"getrandom", [](resources&) { char key[8]; return ::syscall(SYS_getrandom, key, sizeof key, 1) == 8; }, -1},
    {"mmap, mprotect and munmap without PROT_EXEC",
     [](resources&) {
         void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return p != MAP_FAILED && ::mprotect(p, 4096, PROT_READ) == 0 && ::munmap(p, 4096) == 0;
     },
     -1},

    // Refused: files, sockets, processes, new code, other arguments, other ABIs.
    {"open", [](resources&) { return ::syscall(SYS_open, "/etc/passwd", O_RDONLY) >= 0; }, SYS_open},
    {"openat", [](resources&) { return ::syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY) >= 0; }, SYS_openat},
    {"socket", [](resources&) { return ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0) >= 0; }, SYS_socket},
    {"connect",
     [](resources& r) {
         return ::syscall(SYS_connect, r.tcp, &loopback_port_1, sizeof loopback_port_1) == 0;
     },
     SYS_connect},
    {"execve",
     [](resources&) {
         char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
         return ::syscall(SYS_execve, argv[0], argv, environ) == 0;
     },
     SYS_execve},
    {"kill", [](resources& r) { return ::syscall(SYS_kill, r.self, 0) == 0; }, SYS_kill},
    {"mmap with PROT_EXEC",
     [](resources&) {
         return ::syscall(mmap_call, nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != -1;
     },
     mmap_call},
    {"mprotect with PROT_EXEC", [](resources& r) { return ::syscall(SYS_mprotect, r.page, 4096, PROT_READ | PROT_EXEC) == 0; }, SYS_mprotect},
    {"fcntl F_DUPFD", [](resources& r) { return ::syscall(fcntl_call, r.pipe_in[0], F_DUPFD, 0) >= 0; }, fcntl_call},
    {"setsockopt TCP_CORK",
     [](resources& r) {
         const int one = 1;
         return direct_setsockopt(r.tcp, IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0;
     },
     SYS_setsockopt},
    {"setsockopt of TCP_NODELAY's number at SOL_SOCKET",
     [](resources& r) {
         const int one = 1;
         return direct_setsockopt(r.tcp, SOL_SOCKET, TCP_NODELAY, &one, sizeof one) == 0;
     },
     SYS_setsockopt},
    {"getsockopt SO_ERROR",
     [](resources& r) {
         int error = 0;
         socklen_t size = sizeof error;
         return direct_getsockopt(r.tcp, SOL_SOCKET, SO_ERROR, &error, &size) == 0;
     },
     SYS_getsockopt},
    {"sendto with an address",
     [](resources& r) {
         return ::syscall(SYS_sendto, r.pair[0], "z", 1, MSG_DONTWAIT, &loopback_port_1,
                          sizeof loopback_port_1) >= 0;
     },
     SYS_sendto},
#if defined(__x86_64__)
    {"getpid through int 0x80 (i386)", i386_getpid, 20, "i386"},
    {"getpid with the x32 number", [](resources&) { return ::syscall(0x40000000 | SYS_getpid) > 0; }, SYS_getpid, "x32"},
#else
    // socketcall(SYS_SEND): the C library's way to send, whose arguments a filter can't see.
    {"send through socketcall",
     [](resources& r) {
         long args[] = {r.pair[0], reinterpret_cast<long>("z"), 1, MSG_DONTWAIT};
         return ::syscall(SYS_socketcall, 9 /* SYS_SEND */, args) == 1;
     },
     SYS_socketcall},
#endif
};

// The child's side: enters the sandbox and makes the row's call.
[[noreturn]] void run_child(const row& r)
{
    resources res;
    if (!prepare(res)) {
        std::perror("preparing the row");
        _exit(2);
    }
    const sandbox_outcome outcome = enter_sandbox();
    if (outcome != sandbox_outcome::entered)
        _exit(outcome == sandbox_outcome::refused ? skip_status : entered_not);
    const bool worked = r.make_call(res);
    if (r.refused_number >= 0) {
        static const char ran[] = "the call ran\n";
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, ran, sizeof ran - 1);
        _exit(3);
    }
    _exit(worked ? 0 : 1);
}

struct child_result {
    int status; // exit status, or 128 + signal
    std::string err;
};

// Runs child() in a child process, its standard error into the result; child() ends
// the process.
template <typename Child>
child_result run_in_child(Child child)
{
    int ends[2];
    if (::pipe(ends) < 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        ::close(ends[0]);
        ::dup2(ends[1], STDERR_FILENO);
        ::alarm(60); // a call that hangs ends the child (SIGALRM needs no call)
        child();
    }
    ::close(ends[1]);
    child_result result{0, {}};
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(ends[0], buf, sizeof buf);
        if (n > 0)
            result.err.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Where a container's own filter makes a prctl of the sandbox fail with an error: the
// sandbox reports a refusal, and the program runs as before, without a filter; any
// other error is a failure.
struct kernel_refusal {
    int option; // of prctl
    int error;
    sandbox_outcome outcome;
};

const kernel_refusal kernel_refusals[] = {
    {PR_SET_SECCOMP, EINVAL, sandbox_outcome::refused},
    {PR_SET_SECCOMP, ENOSYS, sandbox_outcome::refused},
    {PR_SET_SECCOMP, EACCES, sandbox_outcome::refused},
    {PR_SET_SECCOMP, EPERM, sandbox_outcome::refused},
    {PR_SET_SECCOMP, ENOMEM, sandbox_outcome::refused},
    {PR_SET_SECCOMP, EFAULT, sandbox_outcome::failed},
    {PR_SET_NO_NEW_PRIVS, EINVAL, sandbox_outcome::refused},
};

[[noreturn]] void run_refused_by_kernel(const kernel_refusal& k)
{
    sock_filter container[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(k.option), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(k.error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof container / sizeof container[0], container};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) < 0)
        _exit(skip_status);
    if (enter_sandbox() != k.outcome)
        _exit(1);
    // Without the sandbox's filter, a file opens.
    _exit(::openat(AT_FDCWD, "/dev/null", O_RDONLY) >= 0 ? 0 : 2);
}

std::string refusal_line(const row& r)
{
    char line[128];
    std::snprintf(line, sizeof line, "Sandbox refused system call %ld (%s); the tunnel is closed\n",
                  r.refused_number, r.refused_abi);
    return line;
}

} // namespace

int main()
{
    int failures = 0;
    for (const row& r : rows) {
        const child_result got = run_in_child([&] { run_child(r); });
        if (got.status == skip_status) {
            const bool ci = std::getenv("CI") && std::strcmp(std::getenv("CI"), "true") == 0;
            std::printf("the kernel refuses a system-call filter here%s\n",
                        ci ? " (a failure under CI=true)" : ": skipped");
            return ci ? 1 : skip_status;
        }
        const bool allowed = r.refused_number < 0;
        const int want_status = allowed ? 0 : 255;
        const std::string want_err = allowed ? "" : refusal_line(r);
        const bool ok = got.status == want_status && got.err == want_err;
        std::printf("%s %s: %s\n", ok ? "ok  " : "FAIL", allowed ? "allowed" : "refused", r.what);
        if (!ok) {
            std::printf("     status %d (want %d), standard error \"%s\" (want \"%s\")\n", got.status,
                        want_status, got.err.c_str(), want_err.c_str());
            ++failures;
        }
    }
    for (const kernel_refusal& k : kernel_refusals) {
        const child_result got = run_in_child([&] { run_refused_by_kernel(k); });
        const bool ok = got.status == 0 && got.err.empty();
        std::printf("%s %s with %s: %s\n", ok ? "ok  " : "FAIL",
                    k.option == PR_SET_SECCOMP ? "PR_SET_SECCOMP" : "PR_SET_NO_NEW_PRIVS",
                    strerrorname_np(k.error),
                    k.outcome == sandbox_outcome::refused ? "runs without the filter" : "failed");
        if (!ok) {
            std::printf("     status %d, standard error \"%s\"\n", got.status, got.err.c_str());
            ++failures;
        }
    }
    std::printf("%zu rows, %d failed (%s)\n",
                sizeof rows / sizeof rows[0] + sizeof kernel_refusals / sizeof kernel_refusals[0],
                failures, own_abi);
    return failures ? 1 : 0;
}
