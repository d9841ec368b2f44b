// Landlock's stages, each case in a forked child (a process can't leave Landlock or a
// seccomp filter): every right the kernel knows is handled; each right is enforced
// where the kernel has it and the call runs as before where it has not; where the
// kernel lacks Landlock or refuses it the program runs as before, and any other
// failure is a failure. The kernel's refusals are made with a seccomp filter of the
// test's own. The cases take the ABI there is: Linux 7.3 here, 6.1 in the ARM VMs.
#include "landlock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t some_port = 3128;

// Runs check in a child; its exit status (check's value), or -1 when it did not exit.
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

long kernel_abi()
{
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* ..._VERSION */);
    return abi < 0 ? 0 : abi;
}

// --- what the kernel accepts --------------------------------------------------------

// The bits of field (0: files, 1: network, 2: scopes) that the kernel accepts in a
// ruleset, each tried alone: an unknown bit is EINVAL, a field the kernel does not
// read is E2BIG.
std::uint64_t accepted_bits(int field)
{
    std::uint64_t accepted = 0;
    for (int bit = 0; bit < 64; ++bit) {
        std::uint64_t attributes[3] = {0, 0, 0};
        attributes[field] = 1ULL << bit;
        const long fd = syscall(SYS_landlock_create_ruleset, attributes, sizeof attributes, 0);
        if (fd >= 0) {
            accepted |= 1ULL << bit;
            close(static_cast<int>(fd));
        }
    }
    return accepted;
}

TEST(Landlock, HandlesEveryRightTheKernelKnows)
{
    if (kernel_abi() == 0)
        GTEST_SKIP() << "the kernel has no Landlock";
    const landlock_rights handled = landlock_handled_rights();
    EXPECT_EQ(handled.fs, accepted_bits(0)) << "ABI " << kernel_abi();
    EXPECT_EQ(handled.net, accepted_bits(1)) << "ABI " << kernel_abi();
    EXPECT_EQ(handled.scoped, accepted_bits(2)) << "ABI " << kernel_abi();
}

// --- each right, tried in each stage --------------------------------------------------

// What each case works on, made before the child confines itself.
struct fixture {
    std::string dir; // holds file, empty/, from/moved, to/, stream and datagram sockets
    std::uint16_t proxy_port = 0;     // a TCP listener, given as the proxy's port
    std::uint16_t elsewhere_port = 0; // another TCP listener
    std::uint16_t udp_port = 0;       // a bound UDP socket
    std::string abstract_name;        // an abstract UNIX listener, without its NUL

    std::string path(const char* name) const { return dir + "/" + name; }
};

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

sockaddr_un unix_address(const std::string& path, bool abstract)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    return a;
}

socklen_t unix_length(const std::string& path, bool abstract)
{
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                  (abstract ? 1 : 0));
}

// The errno of a call's result: 0 when it succeeded.
int outcome(long result)
{
    return result < 0 ? errno : 0;
}

int inet_call(int type, std::uint16_t port, bool bind_it, bool send_it = false)
{
    const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    const sockaddr_in a = loopback(port);
    const auto* sa = reinterpret_cast<const sockaddr*>(&a);
    const int r = outcome(send_it   ? sendto(s, "q", 1, 0, sa, sizeof a)
                          : bind_it ? bind(s, sa, sizeof a)
                                    : connect(s, sa, sizeof a));
    close(s);
    return r;
}

int unix_call(int type, const std::string& path, bool abstract, bool send_it, bool bind_it = false)
{
    const int s = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    const sockaddr_un a = unix_address(path, abstract);
    const auto* sa = reinterpret_cast<const sockaddr*>(&a);
    const socklen_t n = unix_length(path, abstract);
    const int r = outcome(send_it   ? sendto(s, "q", 1, 0, sa, n)
                          : bind_it ? bind(s, sa, n)
                                    : connect(s, sa, n));
    close(s);
    return r;
}

int open_call(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

int run_a_program()
{
    char name[] = "true";
    char* argv[] = {name, nullptr};
    execv("/bin/true", argv); // exits 0 (allowed) when it runs
    return errno;
}

enum class expect { allowed, denied, not_denied };

struct right_case {
    const char* what;
    long abi;   // the Landlock version that enforces it
    int denial; // the errno of a refusal
    expect lookup, tunnel;
    int (*attempt)(const fixture&);
};

constexpr expect A = expect::allowed, D = expect::denied, N = expect::not_denied;

// The lookup's TCP connect to DNS may find nothing listening: any outcome but a
// refusal. The bind to an address in use is refused by Landlock before the kernel
// finds the address taken. Refer is handled from ABI 2; before, moving a file into
// another directory is always refused.
const right_case right_cases[] = {
    {"run a program", 1, EACCES, D, D, [](const fixture&) { return run_a_program(); }},
    {"write a file", 1, EACCES, D, D,
     [](const fixture& f) { return open_call(f.path("file"), O_WRONLY); }},
    {"read a file elsewhere", 1, EACCES, D, D,
     [](const fixture& f) { return open_call(f.path("file"), O_RDONLY); }},
    {"read the hosts file", 1, EACCES, A, D,
     [](const fixture&) { return open_call("/etc/hosts", O_RDONLY); }},
    {"list a directory", 1, EACCES, D, D,
     [](const fixture& f) { return open_call(f.dir, O_RDONLY | O_DIRECTORY); }},
    {"remove a directory", 1, EACCES, D, D,
     [](const fixture& f) { return outcome(rmdir(f.path("empty").c_str())); }},
    {"remove a file", 1, EACCES, D, D,
     [](const fixture& f) { return outcome(unlink(f.path("file").c_str())); }},
    {"make a character device", 1, EACCES, D, D,
     [](const fixture& f) {
         return outcome(mknod(f.path("char").c_str(), S_IFCHR | 0600, makedev(1, 3)));
     }},
    {"make a directory", 1, EACCES, D, D,
     [](const fixture& f) { return outcome(mkdir(f.path("dir").c_str(), 0700)); }},
    {"make a regular file", 1, EACCES, D, D,
     [](const fixture& f) { return open_call(f.path("made"), O_WRONLY | O_CREAT); }},
    {"make a socket", 1, EACCES, D, D,
     [](const fixture& f) {
         return unix_call(SOCK_STREAM, f.path("made.sock"), false, false, true);
     }},
    {"make a named pipe", 1, EACCES, D, D,
     [](const fixture& f) { return outcome(mkfifo(f.path("fifo").c_str(), 0600)); }},
    {"make a block device", 1, EACCES, D, D,
     [](const fixture& f) {
         return outcome(mknod(f.path("block").c_str(), S_IFBLK | 0600, makedev(7, 0)));
     }},
    {"make a symbolic link", 1, EACCES, D, D,
     [](const fixture& f) { return outcome(symlink("/etc/hosts", f.path("link").c_str())); }},
    {"move a file into another directory", 1, EACCES, D, D,
     [](const fixture& f) {
         return outcome(rename(f.path("from/moved").c_str(), f.path("to/moved").c_str()));
     }},
    {"truncate a file", 3, EACCES, D, D,
     [](const fixture& f) { return outcome(truncate(f.path("file").c_str(), 0)); }},
    {"connect TCP to the proxy's port", 4, EACCES, D, A,
     [](const fixture& f) { return inet_call(SOCK_STREAM, f.proxy_port, false); }},
    {"connect TCP to DNS", 4, EACCES, N, D,
     [](const fixture&) { return inet_call(SOCK_STREAM, 53, false); }},
    {"connect TCP elsewhere", 4, EACCES, D, D,
     [](const fixture& f) { return inet_call(SOCK_STREAM, f.elsewhere_port, false); }},
    {"bind TCP", 4, EACCES, D, D, [](const fixture&) { return inet_call(SOCK_STREAM, 0, true); }},
    {"connect to an abstract UNIX socket", 6, EPERM, D, D,
     [](const fixture& f) { return unix_call(SOCK_STREAM, f.abstract_name, true, false); }},
    {"signal another process", 6, EPERM, D, D,
     [](const fixture&) { return outcome(kill(getppid(), 0)); }},
    {"connect to a UNIX socket by path", 9, EACCES, D, D,
     [](const fixture& f) { return unix_call(SOCK_STREAM, f.path("stream.sock"), false, false); }},
    {"send to a UNIX socket by path", 9, EACCES, D, D,
     [](const fixture& f) { return unix_call(SOCK_DGRAM, f.path("datagram.sock"), false, true); }},
    {"send UDP to DNS", 10, EACCES, A, D,
     [](const fixture&) { return inet_call(SOCK_DGRAM, 53, false, true); }},
    {"connect UDP to DNS", 10, EACCES, A, D,
     [](const fixture&) { return inet_call(SOCK_DGRAM, 53, false); }},
    {"send UDP elsewhere", 10, EACCES, D, D,
     [](const fixture& f) { return inet_call(SOCK_DGRAM, f.udp_port, false, true); }},
    {"bind UDP to a port the kernel picks", 10, EACCES, A, D,
     [](const fixture&) { return inet_call(SOCK_DGRAM, 0, true); }},
    {"bind UDP to a given port", 10, EACCES, D, D,
     [](const fixture& f) { return inet_call(SOCK_DGRAM, f.udp_port, true); }},
};

// A socket of the test's, bound and (for a stream) listening: its port.
std::uint16_t listening_port(int type, int& fd)
{
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), n) < 0 ||
        (type == SOCK_STREAM && listen(fd, 64) < 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) < 0)
        return 0;
    return ntohs(a.sin_port);
}

bool unix_listener(int type, const std::string& name, bool abstract, int& fd)
{
    fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    const sockaddr_un a = unix_address(name, abstract);
    return fd >= 0 &&
           bind(fd, reinterpret_cast<const sockaddr*>(&a), unix_length(name, abstract)) == 0 &&
           (type != SOCK_STREAM || listen(fd, 64) == 0);
}

class LandlockRights : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/quorvel-landlock-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr) << std::strerror(errno);
        f.dir = dir;
        const int file = open(f.path("file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, "content\n", 8), 8);
        close(file);
        for (const char* d : {"empty", "from", "to"})
            ASSERT_EQ(mkdir(f.path(d).c_str(), 0700), 0);
        ASSERT_EQ(close(open(f.path("from/moved").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)),
                  0);
        f.proxy_port = listening_port(SOCK_STREAM, fds[0]);
        f.elsewhere_port = listening_port(SOCK_STREAM, fds[1]);
        f.udp_port = listening_port(SOCK_DGRAM, fds[2]);
        ASSERT_TRUE(f.proxy_port && f.elsewhere_port && f.udp_port);
        f.abstract_name = "quorvel-landlock-test-" + std::to_string(getpid());
        ASSERT_TRUE(unix_listener(SOCK_STREAM, f.abstract_name, true, fds[3]));
        ASSERT_TRUE(unix_listener(SOCK_STREAM, f.path("stream.sock"), false, fds[4]));
        ASSERT_TRUE(unix_listener(SOCK_DGRAM, f.path("datagram.sock"), false, fds[5]));
    }

    void TearDown() override
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
        const std::string remove = "rm -rf '" + f.dir + "'";
        if (!f.dir.empty() && std::system(remove.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", f.dir.c_str());
    }

    // Each case in a child of its own, confined to stage: its outcome, as an errno.
    void check(landlock_stage stage, const char* stage_name, expect right_case::*column)
    {
        const long abi = kernel_abi();
        for (const right_case& c : right_cases) {
            const int result = in_child([&] {
                if (enter_landlock(stage, f.proxy_port) != confinement_outcome::entered)
                    return 255;
                return c.attempt(f);
            });
            // A right the kernel lacks: the call runs as it would without Landlock.
            const expect wanted = abi >= c.abi ? c.*column : expect::not_denied;
            const bool held = wanted == expect::allowed  ? result == 0
                              : wanted == expect::denied ? result == c.denial
                                                         : result != c.denial && result < 255;
            EXPECT_TRUE(held) << stage_name << ": " << c.what << " (ABI " << c.abi << ", kernel "
                              << abi << "): " << std::strerror(result);
        }
    }

    fixture f;
    int fds[6] = {-1, -1, -1, -1, -1, -1};
};

TEST_F(LandlockRights, EachRightInTheLookup)
{
    if (kernel_abi() == 0)
        GTEST_SKIP() << "the kernel has no Landlock";
    check(landlock_stage::lookup, "lookup", &right_case::lookup);
}

TEST_F(LandlockRights, EachRightInTheTunnel)
{
    if (kernel_abi() == 0)
        GTEST_SKIP() << "the kernel has no Landlock";
    check(landlock_stage::tunnel, "tunnel", &right_case::tunnel);
}

// --- entering -------------------------------------------------------------------------

TEST(Landlock, WhatNameLookupReadsStaysReadableAndNothingElse)
{
    if (kernel_abi() == 0)
        GTEST_SKIP() << "the kernel has no Landlock";
    const int failed = in_child([] {
        if (enter_landlock(landlock_stage::lookup, some_port) != confinement_outcome::entered)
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

TEST(Landlock, UnixConnectsCountAsConfinedOnlyOnceEnteredWhereTheKernelCan)
{
    if (kernel_abi() == 0)
        GTEST_SKIP() << "the kernel has no Landlock";
    const int failed = in_child([] {
        if (landlock_confines_unix_connect())
            return 1;
        if (enter_landlock(landlock_stage::lookup, some_port) != confinement_outcome::entered)
            return 2;
        return landlock_confines_unix_connect() == (kernel_abi() >= 9) ? 0 : 3;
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
    if (kernel_abi() == 0)
        GTEST_SKIP() << "the kernel has no Landlock";
    for (const landlock_stage stage : {landlock_stage::lookup, landlock_stage::tunnel}) {
        for (const refusal_case& c : cases) {
            // The tunnel's only rule is a port's: none before network rules (ABI 4).
            if (stage == landlock_stage::tunnel && c.call == SYS_landlock_add_rule &&
                kernel_abi() < 4)
                continue;
            const int failed = in_child([&] {
                if (!fail_call(c.call, c.error))
                    return 1;
                const confinement_outcome outcome = enter_landlock(stage, some_port);
                if (outcome != c.outcome)
                    return 2;
                if (outcome == confinement_outcome::failed && errno != c.error)
                    return 3;
                // Refused: nothing is confined.
                if (outcome == confinement_outcome::refused && !can_open("/etc/passwd"))
                    return 4;
                // Not entered: a UNIX socket is not confined.
                return landlock_confines_unix_connect() ? 5 : 0;
            });
            EXPECT_EQ(failed, 0) << "stage " << static_cast<int>(stage) << " call " << c.call
                                 << " error " << c.error;
        }
    }
}

} // namespace
