#include "sandbox.h"

#include "sandbox_table.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

void close_descriptors_from(int first)
{
    // close_range (Linux 5.9 on) in one call; else one by one up to the limit, past
    // which no descriptor can have been opened with the limit as it is.
    if (::syscall(SYS_close_range, first, ~0U, 0) == 0)
        return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur == RLIM_INFINITY)
        limit.rlim_cur = 1024 * 1024; // the kernel's nr_open default
    for (rlim_t fd = static_cast<rlim_t>(first); fd < limit.rlim_cur; ++fd)
        ::close(static_cast<int>(fd));
}

void close_inherited_descriptors()
{
    close_descriptors_from(3);
}

#if defined(QUORVEL_FILTER_TABLES) && !defined(QUORVEL_NO_SANDBOX)

#include "direct_calls.h"
#include "filter_program.h"
#include "message.h"
#include "under_valgrind.h"

#include <csignal>
#include <cstdint>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

namespace {

// --- the refusal ------------------------------------------------------------------

// A refused call raises SIGSYS (SECCOMP_RET_TRAP), and this handler ends the process
// with one line and status 255: the tunnel ends as after any other failure, with the
// call named: never a hang, never a core dump. Not SECCOMP_RET_ERRNO: a failed call
// could be retried, ignored or reported as something else (a refused write as "Error
// writing to proxy: Operation not permitted"). Not SECCOMP_RET_KILL_PROCESS: that
// ends the process without a word, and dumps core. The handler itself makes only
// write (to standard error) and exit_group, which both stages allow, runs with every
// other signal blocked, and formats by hand: no printf in a signal handler.
} // namespace

const char* refused_call_abi(std::uint32_t arch, std::uint32_t& call)
{
    if (arch == own_architecture.audit_arch) {
        if (call & own_architecture.refused_bits) {
            call &= ~own_architecture.refused_bits;
            return "x32";
        }
        return own_architecture.name;
    }
    switch (arch) {
    case AUDIT_ARCH_I386:
        return "i386";
    case AUDIT_ARCH_ARM:
        return "armhf";
    default:
        return "another ABI";
    }
}

namespace {

void on_refused_call(int, siginfo_t* info, void*)
{
    if (info->si_code != refused_call_code)
        _exit(failure_status); // sent by another process: no call to name
    std::uint32_t call = static_cast<std::uint32_t>(info->si_syscall);
    const char* abi = refused_call_abi(info->si_arch, call);
    report_failure_from_signal_handler("Sandbox refused system call %u (%s); the tunnel is closed",
                                       call, abi);
}

#if defined(__i386__) || defined(__s390x__)
constexpr long socketcall_number = SYS_socketcall;
#else
constexpr long socketcall_number = -1; // none
#endif

// The name lookup's process has no standard error to write to: the call goes back
// to the main process, which reports it.
refused_call_reporter lookup_reporter = nullptr;

void on_refused_lookup_call(int, siginfo_t* info, void* context)
{
    if (info->si_code != refused_call_code)
        _exit(failure_status);
    if (info->si_syscall == socketcall_number && run_socketcall_directly(*info, context))
        return;
    lookup_reporter(static_cast<std::uint32_t>(info->si_syscall), info->si_arch);
}

using signal_handler = void (*)(int, siginfo_t*, void*);

bool kernel_refuses(int error)
{
    return error == EINVAL || error == ENOSYS || error == EACCES || error == EPERM ||
           error == ENOMEM;
}

confinement_outcome outcome_of_failure()
{
    return kernel_refuses(errno) ? confinement_outcome::refused : confinement_outcome::failed;
}

// No new privileges (which an unprivileged process needs for a filter), the handler
// (unless the caller keeps its own), then the filter, stacked on any before it. A
// table that gave no whole program is the build's fault, told apart from the kernel's.
confinement_outcome install(filter_program& filter, signal_handler handler)
{
    if (filter.fault() != filter_fault::none)
        return confinement_outcome::unbuildable;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        return outcome_of_failure();

    if (handler) {
        struct sigaction action {};
        action.sa_sigaction = handler;
        action.sa_flags = SA_SIGINFO;
        sigfillset(&action.sa_mask);
        // The lookup's handler may meet a refusal of its own (the direct call made in
        // socketcall's place): it runs again for that one and reports it.
        if (handler == on_refused_lookup_call) {
            action.sa_flags |= SA_NODEFER;
            sigdelset(&action.sa_mask, SIGSYS);
        }
        if (::sigaction(SIGSYS, &action, nullptr) < 0)
            return confinement_outcome::failed;
    }

    sock_fprog program = filter.program();
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) < 0)
        return outcome_of_failure();
    return confinement_outcome::entered;
}

} // namespace

confinement_outcome enter_lookup_sandbox(int answer_pipe_fd, refused_call_reporter report,
                                         bool unix_connects_confined)
{
    if (RUNNING_ON_VALGRIND)
        return confinement_outcome::left_out;
    if (!direct_socket_calls_work())
        return confinement_outcome::refused;
    // In the order of descriptor_bit: the lookup has none of the tunnel's.
    const descriptor_values values{{-1, -1, -1, -1, -1, -1, answer_pipe_fd}};
    call_rule rules[lookup_rule_capacity];
    filter_program filter =
        filter_program::allowing(lookup_rules_for(unix_connects_confined, rules), values);
    lookup_reporter = report;
    return install(filter, report ? on_refused_lookup_call : nullptr);
}

namespace {

confinement_outcome enter_tunnel_filter(const tunnel_descriptors& descriptors, bool with_handler)
{
    if (RUNNING_ON_VALGRIND)
        return confinement_outcome::left_out;
    if (!direct_socket_calls_work())
        return confinement_outcome::refused;
    // In the order of descriptor_bit: the standard three, then the tunnel's own.
    const descriptor_values values{
        {0, 1, 2, descriptors.proxy, descriptors.staging_read, descriptors.staging_write, -1}};
    filter_program filter = filter_program::allowing(tunnel_calls, values);
    return install(filter, with_handler ? on_refused_call : nullptr);
}

} // namespace

confinement_outcome enter_tunnel_sandbox(const tunnel_descriptors& descriptors)
{
    return enter_tunnel_filter(descriptors, true);
}

confinement_outcome enter_tunnel_sandbox_keeping_handler(const tunnel_descriptors& descriptors)
{
    return enter_tunnel_filter(descriptors, false);
}

#else

const char* refused_call_abi(std::uint32_t, std::uint32_t&)
{
    return "another ABI";
}

confinement_outcome enter_lookup_sandbox(int, refused_call_reporter, bool)
{
    return confinement_outcome::left_out;
}

confinement_outcome enter_tunnel_sandbox(const tunnel_descriptors&)
{
    return confinement_outcome::left_out;
}

confinement_outcome enter_tunnel_sandbox_keeping_handler(const tunnel_descriptors&)
{
    return confinement_outcome::left_out;
}

#endif
