// The sandbox's two filters against their tables (src/sandbox_table.cpp), in the live
// kernel, on the architecture the test is built for: the tunnel's and the name
// lookup's, each alone, as the main process and the lookup's process have them. Each
// case runs in a child of its own, which enters the filter as the program does and
// makes one call: a refused call must end the child with the documented line on
// standard error and status 255 (the lookup's process hands the call to the main
// process, which writes that line; here the child writes it), without running; an
// allowed one must run, and one that a rule makes fail must fail with its error.
//
// - Every call number the architecture could have that a table lacks is refused, and
//   so is every number through another ABI (x32 and int 0x80 on x86-64): swept under
//   each filter in one child per ABI, whose own SIGSYS handler
//   checks each trap's number and architecture (a child a number is too slow in an
//   emulated VM); one number of each form also in a child of its own, with the
//   program's handler, its line and its status.
// - For every rule of the table, the call with its arguments inside the rule runs, and
//   with each argument outside it in turn (each descriptor of the process the rule
//   does not name, each flag bit it does not allow, another value) is refused. What is
//   expected is read from the table by an interpreter of its own here, so a filter that
//   lets more through than its table fails.
// - The calls as the program makes them run inside (the C library's too, the name
//   lookup of the hosts file among them).
// - Where a container's filter makes the kernel refuse either filter, the program goes
//   on without it.
//
// A plain program, not a GoogleTest case, so that it is built for every architecture
// and runs alone on a bare kernel (no files needed). Exits 0 when every case holds, 1
// otherwise, and 77 (skipped) where the kernel refuses a filter (unless CI=true on
// x86; PR_SET_SECCOMP fails with EINVAL under qemu-user, which is always a skip).

#include "call_flags.h"
#include "direct_calls.h"
#include "filter_program.h"
#include "message.h"
#include "proxy_connection.h"
#include "sandbox.h"
#include "sandbox_table.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int skip_status = 77;
constexpr int not_entered = 76;            // the child's status when a filter was not entered
constexpr long highest_call_number = 1023; // kernels number theirs below 500 today

// --- the child's descriptors ------------------------------------------------------------

// What the child has open when it enters a filter: the standard three (standard
// error is the pipe to the parent), a proxy connection, perhaps a staging pipe, the
// lookup's answer pipe, and descriptors the program would not have (as if inherited)
// that no rule may reach.
struct layout {
    int proxy = -1;
    int staging[2] = {-1, -1};
    int answer = -1;
    int outsiders[4] = {-1, -1, -1, -1};
    int outsider_count = 0;

    int of_bit(int bit) const
    {
        const int values[descriptor_bit_count] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, proxy,
                                                  staging[0],   staging[1],    answer};
        return values[bit];
    }
};

// Makes the layout in the child; standard error is already the pipe to the parent.
bool prepare(layout& l, bool with_staging, bool tcp_proxy)
{
    int in[2], out[2], pair[2], other[2];
    if (::pipe(in) < 0 || ::pipe(out) < 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0 ||
        ::pipe(other) < 0 || ::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0)
        return false;
    // The lookup's answer pipe is standard error here: the refusal line, which the
    // main process would write for the lookup's process, goes there.
    l.answer = STDERR_FILENO;
    l.proxy = tcp_proxy ? ::socket(AF_INET, SOCK_STREAM, 0) : pair[0];
    int staging[2];
    if (l.proxy < 0 || ::pipe(staging) < 0 || ::write(in[1], "x", 1) != 1)
        return false;
    if (with_staging) {
        l.staging[0] = staging[0];
        l.staging[1] = staging[1];
    } else {
        l.outsiders[l.outsider_count++] = staging[0];
        l.outsiders[l.outsider_count++] = staging[1];
    }
    l.outsiders[l.outsider_count++] = other[0];
    l.outsiders[l.outsider_count++] = pair[1];
    return true;
}

// The two filters, each with its table; the lookup's as it is where Landlock confines
// UNIX connects and where it does not.
enum class stage { tunnel, lookup, lookup_unix_confined };

bool unix_confined(stage s)
{
    return s == stage::lookup_unix_confined;
}

call_table table_of(stage s)
{
    static call_rule plain[lookup_rule_capacity], with_unix[lookup_rule_capacity];
    if (s == stage::tunnel)
        return tunnel_calls;
    return lookup_rules_for(unix_confined(s), unix_confined(s) ? with_unix : plain);
}

const char* name_of(stage s)
{
    return s == stage::tunnel   ? "the tunnel's"
           : s == stage::lookup ? "the lookup's"
                                : "the lookup's (UNIX connects confined)";
}

// As the main process reports a call that the lookup's filter refused.
void report_as_the_program_does(std::uint32_t call, std::uint32_t arch)
{
    const char* abi = refused_call_abi(arch, call);
    report_failure_from_signal_handler("Sandbox refused system call %u (%s); the tunnel is closed",
                                       call, abi);
}

// Enters the stage's filter as the program does, or keeping the caller's SIGSYS handler.
confinement_outcome enter(stage s, const layout& l, bool keeping_handler = false)
{
    const tunnel_descriptors descriptors{l.proxy, l.staging[0], l.staging[1]};
    if (s != stage::tunnel)
        return enter_lookup_sandbox(
            l.answer, keeping_handler ? nullptr : report_as_the_program_does, unix_confined(s));
    return keeping_handler ? enter_tunnel_sandbox_keeping_handler(descriptors)
                           : enter_tunnel_sandbox(descriptors);
}

// --- one call with its arguments ----------------------------------------------------------

enum class abi { own, x32, i386_from_x86_64 };

struct raw_call {
    long number;
    std::uint64_t args[6];
    abi through = abi::own;
    int fails_with = 0; // the error a rule gives it, 0 for none
};

long make(const raw_call& c)
{
#if defined(__x86_64__)
    if (c.through == abi::i386_from_x86_64) {
        long result = c.number;
        asm volatile("int $0x80"
                     : "+a"(result)
                     : "b"(0L), "c"(0L), "d"(0L), "S"(0L), "D"(0L)
                     : "memory");
        return result;
    }
    if (c.through == abi::x32)
        return ::syscall(c.number | x32_call_bit, 0L, 0L, 0L, 0L, 0L, 0L);
#endif
    const auto a = [&](int i) { return static_cast<long>(c.args[i]); };
    return ::syscall(c.number, a(0), a(1), a(2), a(3), a(4), a(5));
}

// --- what the tables say --------------------------------------------------------------

bool holds(const argument_test& t, const std::uint64_t* args, const layout& l)
{
    const std::uint64_t value = args[t.index];
    const bool whole = t.whole && wide_arguments;
    const std::uint64_t seen = whole ? value : static_cast<std::uint32_t>(value);
    switch (t.what) {
    case argument_test::kind::none:
        return true;
    case argument_test::kind::equals:
        return seen == (whole ? t.value : static_cast<std::uint32_t>(t.value));
    case argument_test::kind::within:
        return (seen & ~t.value) == 0;
    case argument_test::kind::descriptor:
        for (int bit = 0; bit < descriptor_bit_count; ++bit)
            if ((t.value & (1u << bit)) && l.of_bit(bit) >= 0 &&
                static_cast<std::uint32_t>(value) == static_cast<std::uint32_t>(l.of_bit(bit)))
                return true;
        return false;
    }
    return false;
}

bool rule_holds(const call_rule& rule, const std::uint64_t* args, const layout& l)
{
    for (const argument_test& t : rule.tests)
        if (!holds(t, args, l))
            return false;
    return true;
}

bool in_table(const call_table& table, long number)
{
    for (const call_rule& rule : table)
        if (rule.number == number)
            return true;
    return false;
}

// What the table makes of the call (its own ABI): false when it is refused; else true,
// with c.fails_with set to the error of the first rule that holds (0: it runs).
bool table_allows(const call_table& table, raw_call& c, const layout& l)
{
    for (const call_rule& rule : table)
        if (rule.number == c.number && rule_holds(rule, c.args, l)) {
            c.fails_with = rule.fails_with;
            return true;
        }
    return false;
}

// The arguments that meet every test of the rule; the others 0, which makes every
// call of the table return at once.
raw_call meeting(const call_rule& rule, const layout& l)
{
    raw_call c{rule.number, {}};
    c.fails_with = rule.fails_with;
    // ppoll's time-out: none to wait, in either layout (ppoll_time64's is two 64-bit words).
    static const std::int64_t no_wait[2] = {0, 0};
    if (std::strcmp(rule.name, "ppoll") == 0 || std::strcmp(rule.name, "ppoll_time64") == 0)
        c.args[2] = reinterpret_cast<std::uintptr_t>(no_wait);
    for (const argument_test& t : rule.tests) {
        switch (t.what) {
        case argument_test::kind::descriptor:
            for (int bit = descriptor_bit_count - 1; bit >= 0; --bit)
                if ((t.value & (1u << bit)) && l.of_bit(bit) >= 0)
                    c.args[t.index] = static_cast<std::uint64_t>(l.of_bit(bit));
            break;
        case argument_test::kind::equals:
            c.args[t.index] = t.value;
            break;
        default:
            break;
        }
    }
    return c;
}

// Values outside one test: every descriptor of the layout it does not name, every bit
// it does not allow, another value.
template <typename Each>
void values_outside(const argument_test& t, const layout& l, Each each)
{
    const int top_bit = t.whole && wide_arguments ? 64 : 32;
    switch (t.what) {
    case argument_test::kind::descriptor:
        for (int bit = 0; bit < descriptor_bit_count; ++bit)
            if (l.of_bit(bit) >= 0)
                each(static_cast<std::uint64_t>(l.of_bit(bit)));
        for (int i = 0; i < l.outsider_count; ++i)
            each(static_cast<std::uint64_t>(l.outsiders[i]));
        break;
    case argument_test::kind::equals:
        each(t.value ^ 1);
        if (top_bit == 64)
            each(t.value | std::uint64_t{1} << 32);
        break;
    case argument_test::kind::within:
        for (int bit = 0; bit < top_bit; ++bit)
            if (!(t.value & std::uint64_t{1} << bit))
                each(t.value | std::uint64_t{1} << bit);
        break;
    case argument_test::kind::none:
        break;
    }
}

// --- running cases in children ---------------------------------------------------------------

struct child_result {
    int status; // exit status, or 128 + signal
    std::string err;
};

// Runs child() in a child process whose standard error is a pipe to this one; child()
// ends the process.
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
        ::close(ends[1]);
        ::alarm(60); // a call that hangs ends the child (SIGALRM needs no call)
        child();
        _exit(3);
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

std::string refusal_line(long number, const char* abi_name)
{
    char line[128];
    std::snprintf(line, sizeof line, "Sandbox refused system call %ld (%s); the tunnel is closed\n",
                  number, abi_name);
    return line;
}

const char* abi_name(abi through)
{
    switch (through) {
    case abi::x32:
        return "x32";
    case abi::i386_from_x86_64:
        return "i386";
    case abi::own:
        break;
    }
    return own_architecture.name;
}

struct tally {
    const char* group;
    int cases = 0;
    int failures = 0;
    bool quiet = false;

    void check(bool ok, const std::string& what, const child_result& got, const std::string& want)
    {
        ++cases;
        if (ok)
            return;
        ++failures;
        if (!quiet)
            std::printf("FAIL %s: %s: status %d, standard error \"%s\" (want %s)\n", group,
                        what.c_str(), got.status, got.err.c_str(), want.c_str());
    }
    int report() const
    {
        std::printf("%s %s: %d cases, %d failed\n", failures ? "FAIL" : "ok  ", group, cases,
                    failures);
        return failures;
    }
};

// One call in a child under the stage's filter; checks that it was refused, or ran, or
// failed with the error its rule gives (c.fails_with).
void check_call(tally& t, const raw_call& c, bool refused, bool with_staging, stage s,
                const std::string& what)
{
    const child_result got = run_in_child([&] {
        layout l;
        if (!prepare(l, with_staging, false))
            _exit(2);
        if (enter(s, l) != confinement_outcome::entered)
            _exit(not_entered);
        const long result = make(c);
        _exit(c.fails_with && !(result == -1 && errno == c.fails_with) ? 4 : 0);
    });
    const std::string line = refusal_line(c.number, abi_name(c.through));
    const bool ok =
        refused ? got.status == 255 && got.err == line : got.status == 0 && got.err.empty();
    t.check(ok, what, got,
            refused ? "\"" + line + "\", 255"
            : c.fails_with
                ? std::string("its error ") + strerrorname_np(c.fails_with) + ", status 0"
                : "status 0, nothing");
}

std::string describe(const char* name, const raw_call& c)
{
    char text[256];
    std::snprintf(
        text, sizeof text, "%s(%#llx, %#llx, %#llx, %#llx, %#llx, %#llx)", name,
        static_cast<unsigned long long>(c.args[0]), static_cast<unsigned long long>(c.args[1]),
        static_cast<unsigned long long>(c.args[2]), static_cast<unsigned long long>(c.args[3]),
        static_cast<unsigned long long>(c.args[4]), static_cast<unsigned long long>(c.args[5]));
    return text;
}

// --- the groups of cases -----------------------------------------------------------------

// Whether any filter sees the call here: a kernel may handle a number before seccomp
// (some virtual machines' kernels do), and then no filter can refuse it. Asked of a
// filter that refuses only that number, so nothing else runs unfiltered.
bool kernel_filters(const raw_call& c)
{
    const child_result got = run_in_child([&] {
        const std::uint32_t arch =
            c.through == abi::i386_from_x86_64 ? AUDIT_ARCH_I386 : own_architecture.audit_arch;
        sock_filter only_this[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                     static_cast<std::uint32_t>(c.through == abi::x32 ? c.number | x32_call_bit
                                                                      : c.number),
                     0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{sizeof only_this / sizeof only_this[0], only_this};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) < 0)
            _exit(2);
        make(c);
        _exit(0);
    });
    return got.status == 128 + SIGSYS;
}

// A refused number; one that no filter sees on this kernel is counted apart.
void check_number(tally& t, const raw_call& c, stage s, const std::string& what,
                  std::string& unseen)
{
    tally one{t.group, 0, 0, true};
    check_call(one, c, true, true, s, what);
    if (!one.failures)
        ++t.cases;
    else if (!kernel_filters(c))
        unseen += " " + what;
    else
        check_call(t, c, true, true, s, what); // again, to say what it did
}

// --- the sweep: every refused number of one ABI in one child ------------------------------

// A child a number would cost a quarter of a second in an emulated ARM VM; so the child
// keeps a SIGSYS handler of its own under the tunnel's filter, which records the trap
// and jumps back: sigsetjmp(env, 0) and SA_NODEFER, so that no call (rt_sigreturn,
// rt_sigprocmask, which the filter refuses) is made on the way. SIGILL is caught the
// same way: a kernel that handles a number before any filter may raise it.
sigjmp_buf sweep_return;
volatile int trapped_signal;
volatile int trapped_code;
volatile long trapped_call;
volatile std::uint32_t trapped_arch;

void on_sweep_trap(int signal, siginfo_t* info, void*)
{
    trapped_signal = signal;
    trapped_code = info->si_code;
    trapped_call = signal == SIGSYS ? info->si_syscall : -1;
    trapped_arch = signal == SIGSYS ? info->si_arch : 0;
    siglongjmp(sweep_return, 1);
}

// The signal that stopped the call, 0 when it returned. A call its rule makes fail
// that returned anything but its error counts as returned (-1).
int try_call(const raw_call& c)
{
    trapped_signal = 0;
    if (sigsetjmp(sweep_return, 0) == 0) {
        const long result = make(c);
        if (c.fails_with && result == -1 && errno == c.fails_with)
            return 0;
        if (c.fails_with)
            return -1;
    }
    return trapped_signal;
}

// What the refusal of the call must say in the trap.
bool trapped_as_refused(const raw_call& c)
{
    const long number = c.through == abi::x32 ? c.number | x32_call_bit : c.number;
    const std::uint32_t arch =
        c.through == abi::i386_from_x86_64 ? AUDIT_ARCH_I386 : own_architecture.audit_arch;
    return trapped_signal == SIGSYS && trapped_code == refused_call_code &&
           static_cast<std::uint32_t>(trapped_call) == static_cast<std::uint32_t>(number) &&
           trapped_arch == arch;
}

// In the child: every call under the stage's filter; a line to the parent for each
// one not refused (or failed with its rule's error) as it should be ("INDEX what it
// did"), then "done COUNT".
[[noreturn]] void sweep_in_child(const std::vector<raw_call>& calls, bool with_staging, stage s)
{
    struct sigaction action {};
    action.sa_sigaction = on_sweep_trap;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    layout l;
    if (::sigaction(SIGSYS, &action, nullptr) < 0 || ::sigaction(SIGILL, &action, nullptr) < 0 ||
        !prepare(l, with_staging, false))
        _exit(2);
    if (enter(s, l, true) != confinement_outcome::entered)
        _exit(not_entered);
    char line[160];
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const int signal = try_call(calls[i]);
        if (calls[i].fails_with ? signal == 0 : signal == SIGSYS && trapped_as_refused(calls[i]))
            continue;
        int n;
        if (signal < 0)
            n = std::snprintf(line, sizeof line, "%zu returned, not its error\n", i);
        else if (signal == 0)
            n = std::snprintf(line, sizeof line, "%zu returned\n", i);
        else if (signal == SIGILL)
            n = std::snprintf(line, sizeof line, "%zu SIGILL\n", i);
        else
            n = std::snprintf(line, sizeof line, "%zu SIGSYS code %d, call %ld, arch %#x\n", i,
                              trapped_code, trapped_call, static_cast<unsigned>(trapped_arch));
        if (::write(STDERR_FILENO, line, static_cast<std::size_t>(n)) != n)
            _exit(2);
    }
    const int n = std::snprintf(line, sizeof line, "done %zu\n", calls.size());
    _exit(::write(STDERR_FILENO, line, static_cast<std::size_t>(n)) == n ? 0 : 2);
}

std::string name_of(const raw_call& c)
{
    const char* kind = c.through == abi::x32                ? "x32 number "
                       : c.through == abi::i386_from_x86_64 ? "int 0x80 number "
                       : c.number >= 0x0f0000               ? "ARM-private number "
                                                            : "number ";
    return kind + std::to_string(c.number);
}

// The calls in one child (with the staging pipe or without); one that returned or
// raised SIGILL is asked of a filter of its own (kernel_filters): unseen by any filter
// here, or a failure. name(i) says what the call i is.
template <typename Name>
void sweep(tally& t, const std::vector<raw_call>& calls, bool with_staging, stage s, Name name,
           std::string& unseen)
{
    const child_result got = run_in_child([&] { sweep_in_child(calls, with_staging, s); });
    const std::string done = "done " + std::to_string(calls.size()) + "\n";
    const bool complete = got.status == 0 && got.err.size() >= done.size() &&
                          got.err.compare(got.err.size() - done.size(), done.size(), done) == 0;
    t.check(complete, "the sweep from " + name(0) + " on", got,
            "status 0, \"" + done.substr(0, done.size() - 1) + "\" last");
    if (!complete)
        return; // which calls it made is not known
    std::size_t failed = 0;
    const char* at = got.err.c_str();
    while (std::strncmp(at, "done", 4) != 0) {
        char* rest = nullptr;
        const std::size_t i = std::strtoul(at, &rest, 10);
        const char* end = std::strchr(rest, '\n');
        if (!end)
            break;
        const std::string did(static_cast<const char*>(rest) + 1, end);
        at = end + 1;
        if (i >= calls.size())
            break;
        ++failed;
        const std::string what = name(i);
        if (!calls[i].fails_with && did.compare(0, 6, "SIGSYS") != 0 && !kernel_filters(calls[i])) {
            unseen += " " + what;
            continue;
        }
        t.check(false, what, child_result{got.status, did},
                "the filter's SIGSYS with the call's number and arch");
    }
    t.cases += static_cast<int>(calls.size() - failed);
}

int every_other_number_refused(stage s)
{
    const std::string group =
        std::string("every call number outside ") + name_of(s) + " table refused";
    tally t{group.c_str()};
    std::string unseen;
    std::vector<raw_call> own, x32, int80;
    for (long n = 0; n <= highest_call_number; ++n)
        if (!in_table(table_of(s), n))
            own.push_back(raw_call{n, {}});
#if defined(__arm__)
    for (long n = 0x0f0000; n <= 0x0f0007; ++n) // the ARM-private calls
        own.push_back(raw_call{n, {}});
#endif
#if defined(__x86_64__)
    for (long n = 0; n <= highest_call_number; ++n) {
        x32.push_back(raw_call{n, {}, abi::x32});
        int80.push_back(raw_call{n, {}, abi::i386_from_x86_64});
    }
#endif
    for (const std::vector<raw_call>* calls : {&own, &x32, &int80})
        if (!calls->empty())
            sweep(
                t, *calls, true, s, [&](std::size_t i) { return name_of((*calls)[i]); }, unseen);
    // The program's own handler and line, a child each, for one number of each form.
    const std::string real_group = std::string("refused numbers under ") + name_of(s) +
                                   " filter with the program's own handler";
    tally real{real_group.c_str()};
    for (const std::vector<raw_call>* calls : {&own, &x32, &int80})
        if (!calls->empty())
            check_number(real, calls->front(), s, name_of(calls->front()), unseen);
    if (own.back().number != own.front().number)
        check_number(real, own.back(), s, name_of(own.back()), unseen);
    if (!unseen.empty())
        std::printf("note: this kernel handles these before any filter sees them:%s\n",
                    unseen.c_str());
    return t.report() + real.report();
}

int arguments_outside_rules_refused(stage s)
{
    const std::string group =
        std::string(name_of(s)) + " rules: inside runs, each argument outside refused";
    tally t{group.c_str()};
    std::string unseen;
    for (const bool with_staging : {true, false}) {
        layout l;
        // The values the child will have: the same calls, in the same order.
        const child_result probe = run_in_child([&] {
            layout mine;
            if (!prepare(mine, with_staging, false))
                _exit(2);
            const int values[] = {mine.proxy,        mine.staging[0],   mine.staging[1],
                                  mine.answer,       mine.outsiders[0], mine.outsiders[1],
                                  mine.outsiders[2], mine.outsiders[3]};
            char text[128];
            const int n =
                std::snprintf(text, sizeof text, "%d %d %d %d %d %d %d %d", values[0], values[1],
                              values[2], values[3], values[4], values[5], values[6], values[7]);
            [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, text, static_cast<std::size_t>(n));
            _exit(0);
        });
        int* fields[] = {&l.proxy,        &l.staging[0],   &l.staging[1],   &l.answer,
                         &l.outsiders[0], &l.outsiders[1], &l.outsiders[2], &l.outsiders[3]};
        const char* at = probe.err.c_str();
        for (int* field : fields)
            *field = static_cast<int>(std::strtol(at, const_cast<char**>(&at), 10));
        l.outsider_count = with_staging ? 2 : 4;

        const char* staging_note = with_staging ? "" : " (no staging pipe)";
        std::vector<raw_call> refused;
        std::vector<std::string> names;
        for (const call_rule& rule : table_of(s)) {
            // Returns from a signal's frame, which a bare call does not have: the
            // lookup's socket calls on i386 make it (lookup_program_calls).
            if (rule.number == SYS_rt_sigreturn)
                continue;
            const raw_call inside = meeting(rule, l);
            check_call(t, inside, false, with_staging, s,
                       describe(rule.name, inside) + staging_note);
            for (const argument_test& test : rule.tests) {
                values_outside(test, l, [&](std::uint64_t value) {
                    raw_call outside = inside;
                    outside.args[test.index] = value;
                    outside.fails_with = 0; // not the inside rule's error: table_allows says

                    // Refused, or failing by another rule's error (a socket of another
                    // family): either never runs, and one child sweeps them all.
                    if (!table_allows(table_of(s), outside, l) || outside.fails_with) {
                        refused.push_back(outside);
                        names.push_back(describe(rule.name, outside) + staging_note);
                    }
                });
            }
        }
        // Refused calls never run, so one child sweeps them all; the first also in a
        // child of its own, with the program's handler.
        if (refused.empty())
            continue;
        sweep(
            t, refused, with_staging, s, [&](std::size_t i) { return names[i]; }, unseen);
        check_call(t, refused.front(), !refused.front().fails_with, with_staging, s, names.front());
    }
    if (!unseen.empty())
        std::printf("note: this kernel handles these before any filter sees them:%s\n",
                    unseen.c_str());
    return t.report();
}

// The calls as the program and its C library make them, on the descriptors they use.
struct program_call {
    const char* what;
    bool (*make)(const layout&); // true when the call did what it should
    bool tcp_proxy;
};

const program_call program_calls[] = {
    {"read standard input",
     [](const layout&) {
         char c;
         return ::read(STDIN_FILENO, &c, 1) == 1;
     },
     false},
    {"write standard output", [](const layout&) { return ::write(STDOUT_FILENO, "y", 1) == 1; },
     false},
    {"splice standard input to the staging pipe",
     [](const layout& l) {
         return ::splice(STDIN_FILENO, nullptr, l.staging[1], nullptr, 1, splice_now_flags) == 1;
     },
     false},
    {"splice the staging pipe to standard output",
     [](const layout& l) {
         // Filled as the program fills it: by splice (no write reaches the pipe).
         return ::splice(STDIN_FILENO, nullptr, l.staging[1], nullptr, 1, splice_now_flags) == 1 &&
                ::splice(l.staging[0], nullptr, STDOUT_FILENO, nullptr, 1, splice_waiting_flags) ==
                    1;
     },
     false},
    {"the proxy connection made non-blocking",
     [](const layout& l) { return ::fcntl(l.proxy, F_SETFL, O_NONBLOCK) == 0; }, false},
    {"pipe sizes asked and set",
     [](const layout& l) {
         return ::fcntl(STDIN_FILENO, F_GETPIPE_SZ) > 0 &&
                ::fcntl(l.staging[1], F_SETPIPE_SZ, 8192) >= 8192;
     },
     false},
    {"send on the proxy connection",
     [](const layout& l) { return direct_send(l.proxy, "z", 1, send_now_flags) == 1; }, false},
    {"shutdown of the proxy connection",
     [](const layout& l) { return direct_shutdown(l.proxy, SHUT_WR) == 0; }, false},
    {"TCP_NODELAY and TCP_INFO",
     [](const layout& l) {
         const int one = 1;
         tcp_info info{};
         socklen_t size = sizeof info;
         return direct_setsockopt(l.proxy, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
                direct_getsockopt(l.proxy, IPPROTO_TCP, TCP_INFO, &info, &size) == 0;
     },
     true},
    {"the download's low-water mark raised and lowered",
     [](const layout& l) {
         proxy_connection proxy(l.proxy);
         return proxy.set_receive_mark(512 * 1024) && proxy.set_receive_mark(1);
     },
     true},
    {"the clock by the call",
     [](const layout&) {
         timespec t{};
         return ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t) == 0;
     },
     false},
    {"restart_syscall with nothing to restart",
     [](const layout&) { return ::syscall(SYS_restart_syscall) < 0 && errno == EINTR; }, false},
};

// The calls as the name lookup makes them, in the lookup's process.
const program_call lookup_program_calls[] = {
    {"the hosts file's localhost",
     [](const layout&) { return ::gethostbyname("localhost") != nullptr; }, false},
    // The resolver's send() is the sendto call here, or the send call (armhf, ppc64el).
    {"DNS's UDP socket: made, connected, sent on, waited for and asked",
     [](const layout&) {
         const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
         const int one = 1;
         sockaddr_in to{};
         to.sin_family = AF_INET;
         to.sin_port = htons(9);
         to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         pollfd ready{s, POLLOUT, 0};
         int queued = 0;
         return s >= 0 && ::setsockopt(s, IPPROTO_IP, IP_RECVERR, &one, sizeof one) == 0 &&
                ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                ::poll(&ready, 1, 0) == 1 && ::send(s, "q", 1, MSG_NOSIGNAL) == 1 &&
                ::ioctl(s, FIONREAD, &queued) == 0 && ::close(s) == 0;
     },
     false},
    {"DNS's TCP socket",
     [](const layout&) {
         const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         return s >= 0 && ::close(s) == 0;
     },
     false},
    {"a UNIX socket fails with EACCES",
     [](const layout&) {
         return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) < 0 &&
                errno == EACCES;
     },
     false},
    {"the answer written", [](const layout& l) { return ::write(l.answer, "", 0) == 0; }, false},
};

// Where Landlock holds the lookup's connects to UNIX sockets by path: nscd's client.
const program_call lookup_unix_program_calls[] = {
    {"a UNIX stream socket made",
     [](const layout&) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
         return s >= 0 && ::close(s) == 0;
     },
     false},
};

template <std::size_t N>
void run_program_calls(tally& t, stage s, const program_call (&calls)[N])
{
    for (const program_call& p : calls) {
        const child_result got = run_in_child([&] {
            layout l;
            if (!prepare(l, true, p.tcp_proxy))
                _exit(2);
            if (enter(s, l) != confinement_outcome::entered)
                _exit(not_entered);
            _exit(p.make(l) ? 0 : 1);
        });
        t.check(got.status == 0 && got.err.empty(), p.what, got, "status 0, nothing");
    }
}

int program_calls_run(bool lookup_filtered)
{
    tally t{"the program's own calls run inside"};
    run_program_calls(t, stage::tunnel, program_calls);
    if (lookup_filtered) {
        run_program_calls(t, stage::lookup, lookup_program_calls);
        run_program_calls(t, stage::lookup_unix_confined, lookup_unix_program_calls);
    }
    return t.report();
}

// Whether the lookup's filter is entered here at all (under valgrind it is left out).
bool lookup_filter_enters()
{
    const child_result got = run_in_child([] {
        _exit(enter_lookup_sandbox(STDERR_FILENO, report_as_the_program_does, false) ==
                      confinement_outcome::left_out
                  ? 1
                  : 0);
    });
    return got.status == 0;
}

// A container's filter that makes one prctl option fail with an error, as a kernel or
// container that refuses filters does: the stage reports a refusal and the program
// goes on without it; any other error is a failure.
struct kernel_refusal {
    int option; // of prctl
    int error;
    confinement_outcome outcome;
};

const kernel_refusal kernel_refusals[] = {
    {PR_SET_SECCOMP, EINVAL, confinement_outcome::refused},
    {PR_SET_SECCOMP, ENOSYS, confinement_outcome::refused},
    {PR_SET_SECCOMP, EACCES, confinement_outcome::refused},
    {PR_SET_SECCOMP, EPERM, confinement_outcome::refused},
    {PR_SET_SECCOMP, ENOMEM, confinement_outcome::refused},
    {PR_SET_SECCOMP, EFAULT, confinement_outcome::failed},
    {PR_SET_NO_NEW_PRIVS, EINVAL, confinement_outcome::refused},
};

[[noreturn]] void run_refused_by_kernel(const kernel_refusal& k, stage s)
{
    sock_filter container[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_word(0, argument_half::low)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(k.option), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(k.error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof container / sizeof container[0], container};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) < 0)
        _exit(skip_status);
    const confinement_outcome got =
        s == stage::lookup ? enter_lookup_sandbox(STDERR_FILENO, report_as_the_program_does, false)
                           : enter_tunnel_sandbox(tunnel_descriptors{STDIN_FILENO});
    if (got != k.outcome)
        _exit(1);
    // Without the sandbox's filter, a file opens.
    _exit(::openat(AT_FDCWD, "/", O_RDONLY) >= 0 ? 0 : 2);
}

int kernel_refusals_tolerated(bool lookup_filtered)
{
    tally t{"a kernel's refusal of either filter"};
    for (const stage s : {stage::lookup, stage::tunnel}) {
        if (s == stage::lookup && !lookup_filtered)
            continue;
        for (const kernel_refusal& k : kernel_refusals) {
            const child_result got = run_in_child([&] { run_refused_by_kernel(k, s); });
            char what[128];
            std::snprintf(what, sizeof what, "%s filter, %s with %s: %s", name_of(s),
                          k.option == PR_SET_SECCOMP ? "PR_SET_SECCOMP" : "PR_SET_NO_NEW_PRIVS",
                          strerrorname_np(k.error),
                          k.outcome == confinement_outcome::refused ? "runs without the filter"
                                                                    : "failed");
            t.check(got.status == 0 && got.err.empty(), what, got, "status 0, nothing");
        }
    }
    return t.report();
}

// A table that gives no whole program is told apart from the kernel's refusal, and
// the program's own tables give whole ones: with the staging pipe and without.
int table_faults_told()
{
    tally t{"a table that gives no whole filter"};
    const descriptor_values no_staging{{0, 1, 2, 3, -1, -1, -1}};
    const descriptor_values staging{{0, 1, 2, 3, 4, 5, -1}};
    const descriptor_values lookup{{-1, -1, -1, -1, -1, -1, 3}};
    const descriptor_values none{{-1, -1, -1, -1, -1, -1, -1}};
    static const call_rule staging_only[] = {
        {SYS_read, "read", {descriptor_in(0, staging_read_end)}}};
    // One call's rules apart: the search would reach only the first of them.
    static const call_rule split[] = {{SYS_read, "read", {int_is(0, 0)}},
                                      {SYS_close, "close", {}},
                                      {SYS_read, "read", {int_is(0, 1)}}};
    // More calls than the search takes; fewer, but more instructions than there is room for.
    static std::vector<call_rule> many, long_rules;
    for (long number = 0; number < 200; ++number)
        many.push_back({number, "any", {int_is(0, 1)}});
    for (long number = 0; number < 100; ++number)
        long_rules.push_back({number, "any", {int_is(0, 1), int_is(1, 2), int_is(2, 3)}});
    struct {
        const char* what;
        filter_program filter;
        filter_fault want;
    } cases[] = {
        {"the tunnel's table, no staging pipe", filter_program::allowing(tunnel_calls, no_staging),
         filter_fault::none},
        {"the tunnel's table, a staging pipe", filter_program::allowing(tunnel_calls, staging),
         filter_fault::none},
        {"the lookup's table", filter_program::allowing(lookup_calls, lookup), filter_fault::none},
        {"a rule on a descriptor the tunnel lacks",
         filter_program::allowing(call_table{staging_only, 1}, no_staging),
         filter_fault::unmeetable_rule},
        {"a descriptor rule without descriptors",
         filter_program::allowing(call_table{staging_only, 1}, none),
         filter_fault::unmeetable_rule},
        {"one call's rules apart", filter_program::allowing(call_table{split, 3}, staging),
         filter_fault::split_rules},
        {"200 calls", filter_program::allowing(call_table{many.data(), many.size()}, staging),
         filter_fault::too_large},
        {"100 calls of 3 tests",
         filter_program::allowing(call_table{long_rules.data(), long_rules.size()}, staging),
         filter_fault::too_large},
    };
    for (const auto& c : cases)
        t.check(c.filter.fault() == c.want, c.what,
                child_result{static_cast<int>(c.filter.fault()), ""},
                "fault " + std::to_string(static_cast<int>(c.want)));
    return t.report();
}

// --- programs longer than the program's own ----------------------------------------------

const descriptor_values standard_only{{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, -1, -1, -1, -1}};

// No kernel has a call numbered here: an allowed one fails with ENOSYS and does nothing.
constexpr long first_made_up_call = 700;

// Made-up calls (every other number, those between outside the table) with a rule of
// each shape the builder writes apart: no test, one test, rules sharing a first test
// with an error after them, a rule with an error, a rule without tests after one that
// shares its test; then padding / 3 more without tests and one on one of the first
// padding % 3 + 1 standard descriptors (a length in steps of one). The child's own
// calls first.
std::vector<call_rule> made_up_table(int calls, int padding)
{
    std::vector<call_rule> rules = {{SYS_write, "write", {}}, {SYS_exit_group, "exit_group", {}}};
    const unsigned standard_ones[] = {standard_input, standard_input | standard_output,
                                      standard_input | standard_output | standard_error};
    for (int i = 0; i < calls + padding / 3 + 1; ++i) {
        const long number = first_made_up_call + 2 * i;
        const auto value = static_cast<std::uint32_t>(i);
        if (i == calls + padding / 3) {
            rules.push_back({number, "descriptor", {descriptor_in(0, standard_ones[padding % 3])}});
            break;
        }
        switch (i < calls ? i % 5 : 0) {
        case 0:
            rules.push_back({number, "none", {}});
            break;
        case 1:
            rules.push_back({number, "one", {int_is(0, value)}});
            break;
        case 2:
            rules.push_back({number, "shared", {int_is(0, 7), int_is(1, value)}});
            rules.push_back({number, "shared", {int_is(0, 7), long_is(2, value)}});
            rules.push_back({number, "shared", {}, EACCES});
            break;
        case 3:
            rules.push_back({number, "within", {int_within(0, 0xf0)}});
            rules.push_back({number, "within", {int_is(0, 0x100)}, EPERM});
            break;
        default:
            rules.push_back({number, "then none", {int_is(0, 1), long_within(1, 0xff)}});
            rules.push_back({number, "then none", {int_is(0, 1)}});
            break;
        }
    }
    return rules;
}

struct program_shape {
    std::size_t longest_jump = 0;
    int allowing_returns = 0; // one a region
};

program_shape shape_of(filter_program& filter)
{
    program_shape shape;
    const sock_fprog program = filter.program();
    for (std::size_t i = 0; i < program.len; ++i) {
        const sock_filter& op = program.filter[i];
        if (BPF_CLASS(op.code) == BPF_JMP)
            shape.longest_jump = std::max<std::size_t>({shape.longest_jump, op.jt, op.jf});
        if (op.code == (BPF_RET | BPF_K) && op.k == SECCOMP_RET_ALLOW)
            ++shape.allowing_returns;
    }
    return shape;
}

// In the child: the filter alone, with the sweep's handler; a line for each call whose
// outcome is not the table's, then "done COUNT".
[[noreturn]] void made_up_calls_in_child(filter_program& filter, const std::vector<raw_call>& calls,
                                         const std::vector<bool>& refused)
{
    struct sigaction action {};
    action.sa_sigaction = on_sweep_trap;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sock_fprog program = filter.program();
    if (::sigaction(SIGSYS, &action, nullptr) < 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) < 0)
        _exit(not_entered);
    char line[96];
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const int signal = try_call(calls[i]);
        if (refused[i] ? signal == SIGSYS && trapped_as_refused(calls[i]) : signal == 0)
            continue;
        const int n = std::snprintf(line, sizeof line, "%zu: signal %d\n", i, signal);
        if (::write(STDERR_FILENO, line, static_cast<std::size_t>(n)) != n)
            _exit(2);
    }
    const int n = std::snprintf(line, sizeof line, "done %zu\n", calls.size());
    _exit(::write(STDERR_FILENO, line, static_cast<std::size_t>(n)) == n ? 0 : 2);
}

// Each made-up call inside each rule, with each argument outside it, and the number
// after it (outside the table), in the kernel: allowed, failing with its error, or
// refused as the table says.
void check_made_up_calls(tally& t, const std::string& what, const std::vector<call_rule>& rules)
{
    const call_table table{rules.data(), rules.size()};
    const layout none;
    filter_program filter = filter_program::allowing(table, standard_only);
    t.check(filter.fault() == filter_fault::none, what + ": built",
            {static_cast<int>(filter.fault()), ""}, "no fault");
    std::vector<raw_call> calls;
    std::vector<bool> refused;
    const auto add = [&](raw_call c) {
        c.fails_with = 0;
        refused.push_back(!table_allows(table, c, none));
        calls.push_back(c);
    };
    for (const call_rule& rule : rules) {
        if (rule.number < first_made_up_call)
            continue;
        const raw_call inside = meeting(rule, none);
        add(inside);
        add(raw_call{rule.number + 1, {}});
        for (const argument_test& test : rule.tests)
            values_outside(test, none, [&](std::uint64_t value) {
                raw_call outside = inside;
                outside.args[test.index] = value;
                add(outside);
            });
    }
    const child_result got = run_in_child([&] { made_up_calls_in_child(filter, calls, refused); });
    const std::string done = "done " + std::to_string(calls.size()) + "\n";
    t.check(got.status == 0 && got.err == done, what, got, "\"" + done + "\"");
}

// The shared returns at the end of a region, reached by a jump of exactly 255, and a
// program of several regions: found among made-up tables, then run.
int long_programs_hold()
{
    tally t{"made-up tables: a jump of 255 to a shared return, several regions"};
    int exact = -1, exact_padding = 0, largest = -1;
    for (int calls = 1; calls <= 100; ++calls) {
        // Padding of up to ten calls spans the step that one more call makes.
        for (int padding = 0; padding < (exact < 0 ? 33 : 1); ++padding) {
            const std::vector<call_rule> rules = made_up_table(calls, padding);
            filter_program filter =
                filter_program::allowing(call_table{rules.data(), rules.size()}, standard_only);
            if (filter.fault() != filter_fault::none)
                continue;
            const program_shape shape = shape_of(filter);
            if (shape.longest_jump == 255 && exact < 0) {
                exact = calls;
                exact_padding = padding;
            }
            if (padding == 0 && shape.allowing_returns > 1)
                largest = calls;
        }
    }
    t.check(exact > 0, "a made-up table whose longest jump is 255", {exact, ""}, "one");
    t.check(largest > 0, "a made-up table of several regions", {largest, ""}, "one");
    if (exact > 0)
        check_made_up_calls(t, std::to_string(exact) + " calls, longest jump 255",
                            made_up_table(exact, exact_padding));
    if (largest > 0)
        check_made_up_calls(t, std::to_string(largest) + " calls, several regions",
                            made_up_table(largest, 0));
    return t.report();
}

// 0 when the filters can be entered here; else the test's exit status after saying why.
int skip_unless_filters_work()
{
    const child_result got = run_in_child([] {
        const confinement_outcome o = enter_tunnel_sandbox(tunnel_descriptors{STDIN_FILENO});
        _exit(o == confinement_outcome::entered   ? 0
              : o == confinement_outcome::refused ? 100 + errno
                                                  : 1);
    });
    if (got.status == 0)
        return 0;
    if (got.status < 100) {
        std::printf("FAIL entering the tunnel's filter: status %d, \"%s\"\n", got.status,
                    got.err.c_str());
        return 1;
    }
    const int error = got.status - 100;
    const char* ci = std::getenv("CI");
    bool fail = ci && std::strcmp(ci, "true") == 0;
#if !defined(__x86_64__) && !defined(__i386__)
    if (error == EINVAL)
        fail = false; // qemu-user: a cross build's usual place outside its own kernel
#endif
    std::printf("the kernel refuses a system-call filter here (PR_SET_SECCOMP or "
                "PR_SET_NO_NEW_PRIVS: %s%s)%s\n",
                strerrorname_np(error), error == EINVAL ? ", as under qemu-user" : "",
                fail ? ": a failure under CI=true" : ": skipped");
    return fail ? 1 : skip_status;
}

} // namespace

int main()
{
    if (const int status = skip_unless_filters_work())
        return status;
    int failures = 0;
    // Where the lookup's filter is left out (under valgrind), only the tunnel's is here.
    const bool lookup_filtered = lookup_filter_enters();
    if (!lookup_filtered)
        std::printf("note: the lookup's filter is left out here: the tunnel's only\n");
    for (const stage s : {stage::tunnel, stage::lookup, stage::lookup_unix_confined})
        if (s == stage::tunnel || lookup_filtered)
            failures += arguments_outside_rules_refused(s);
    for (const stage s : {stage::tunnel, stage::lookup})
        if (s == stage::tunnel || lookup_filtered)
            failures += every_other_number_refused(s);
    failures += program_calls_run(lookup_filtered);
    failures += kernel_refusals_tolerated(lookup_filtered);
    failures += table_faults_told();
    failures += long_programs_hold();
    std::printf("%s: %d failed\n", own_architecture.name, failures);
    return failures ? 1 : 0;
}
