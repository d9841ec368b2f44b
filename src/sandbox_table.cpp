// The filters' tables: per architecture, what the tunnel may call once the proxy
// connection is made; and what the name lookup before it may not call, the same calls
// on every architecture by its own numbers.
//
// tunnel_calls is what the handshake and the relay call after the connect, measured
// with strace over every path the tests take (docs/development.md says how); the
// staging pipe and the look at standard output are made before it, so neither pipe2
// nor fstat is here. Nothing after the connect allocates or frees memory (the buffers
// are static, the credentials' encoding is freed once in the request), so no memory
// call is here either. A call added to the program after the connect needs its rule
// here; the filter's table test then checks that the filter allows no more than the
// rule, and tests/e2e/test_table_use.py that some path of the program uses every
// rule, every descriptor and every flag bit of it.
#include "sandbox_table.h"

#include "call_flags.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>

namespace {

// The descriptors each use may touch.
constexpr unsigned readable = standard_input | proxy_socket | staging_read_end;
constexpr unsigned writable = standard_output | standard_error | proxy_socket;
constexpr unsigned splice_sinks = standard_output | proxy_socket | staging_write_end;
constexpr unsigned pipes_sized = standard_input | standard_output | staging_write_end;

// The flag bits each use may set (call_flags.h).
constexpr std::uint32_t any_splice_flags = splice_now_flags | splice_waiting_flags;
constexpr std::uint32_t any_send_flags = send_flags | send_now_flags;

} // namespace

#if defined(__x86_64__)

const architecture own_architecture{AUDIT_ARCH_X86_64, "x86-64", x32_call_bit};

namespace {
const call_rule tunnel_rules[] = {
    {SYS_read, "read", {descriptor_in(0, readable)}},
    {SYS_write, "write", {descriptor_in(0, writable)}},
    {SYS_splice, "splice", {descriptor_in(0, readable), descriptor_in(2, splice_sinks), int_within(5, any_splice_flags)}},
    {SYS_poll, "poll", {}},
    {SYS_sendto, "sendto", {descriptor_in(0, proxy_socket), int_within(3, any_send_flags), long_is(4, 0)}},
    {SYS_fcntl, "fcntl", {descriptor_in(0, proxy_socket), int_is(1, F_SETFL), int_is(2, O_NONBLOCK)}},
    {SYS_fcntl, "fcntl", {descriptor_in(0, pipes_sized), int_is(1, F_GETPIPE_SZ)}},
    {SYS_fcntl, "fcntl", {descriptor_in(0, pipes_sized), int_is(1, F_SETPIPE_SZ)}},
    {SYS_setsockopt, "setsockopt", {descriptor_in(0, proxy_socket), int_is(1, IPPROTO_TCP), int_is(2, TCP_NODELAY)}},
    {SYS_setsockopt, "setsockopt", {descriptor_in(0, proxy_socket), int_is(1, SOL_SOCKET), int_is(2, SO_RCVLOWAT)}},
    {SYS_getsockopt, "getsockopt", {descriptor_in(0, proxy_socket), int_is(1, IPPROTO_TCP), int_is(2, TCP_INFO)}},
    {SYS_shutdown, "shutdown", {descriptor_in(0, proxy_socket), int_is(1, SHUT_WR)}},
    {SYS_clock_gettime, "clock_gettime", {}},
    {SYS_restart_syscall, "restart_syscall", {}},
    {SYS_close, "close", {}},
    {SYS_exit_group, "exit_group", {}},
};
} // namespace


#elif defined(__i386__)

const architecture own_architecture{AUDIT_ARCH_I386, "i386", 0};

// The socket calls are the direct ones (src/direct_calls.h), not socketcall.
namespace {
const call_rule tunnel_rules[] = {
    {SYS_read, "read", {descriptor_in(0, readable)}},
    {SYS_write, "write", {descriptor_in(0, writable)}},
    {SYS_splice, "splice", {descriptor_in(0, readable), descriptor_in(2, splice_sinks), int_within(5, any_splice_flags)}},
    {SYS_poll, "poll", {}},
    {SYS_sendto, "sendto", {descriptor_in(0, proxy_socket), int_within(3, any_send_flags), long_is(4, 0)}},
    {SYS_fcntl64, "fcntl64", {descriptor_in(0, proxy_socket), int_is(1, F_SETFL), int_is(2, O_NONBLOCK)}},
    {SYS_fcntl64, "fcntl64", {descriptor_in(0, pipes_sized), int_is(1, F_GETPIPE_SZ)}},
    {SYS_fcntl64, "fcntl64", {descriptor_in(0, pipes_sized), int_is(1, F_SETPIPE_SZ)}},
    {SYS_setsockopt, "setsockopt", {descriptor_in(0, proxy_socket), int_is(1, IPPROTO_TCP), int_is(2, TCP_NODELAY)}},
    {SYS_setsockopt, "setsockopt", {descriptor_in(0, proxy_socket), int_is(1, SOL_SOCKET), int_is(2, SO_RCVLOWAT)}},
    {SYS_getsockopt, "getsockopt", {descriptor_in(0, proxy_socket), int_is(1, IPPROTO_TCP), int_is(2, TCP_INFO)}},
    {SYS_shutdown, "shutdown", {descriptor_in(0, proxy_socket), int_is(1, SHUT_WR)}},
    {SYS_clock_gettime64, "clock_gettime64", {}},
    {SYS_clock_gettime, "clock_gettime", {}},
    {SYS_restart_syscall, "restart_syscall", {}},
    {SYS_close, "close", {}},
    {SYS_exit_group, "exit_group", {}},
};
} // namespace


#elif defined(__aarch64__)

const architecture own_architecture{AUDIT_ARCH_AARCH64, "arm64", 0};

// No poll here (ppoll), and fcntl is the plain call.
namespace {
const call_rule tunnel_rules[] = {
    {SYS_read, "read", {descriptor_in(0, readable)}},
    {SYS_write, "write", {descriptor_in(0, writable)}},
    {SYS_splice, "splice", {descriptor_in(0, readable), descriptor_in(2, splice_sinks), int_within(5, any_splice_flags)}},
    {SYS_ppoll, "ppoll", {}},
    {SYS_sendto, "sendto", {descriptor_in(0, proxy_socket), int_within(3, any_send_flags), long_is(4, 0)}},
    {SYS_fcntl, "fcntl", {descriptor_in(0, proxy_socket), int_is(1, F_SETFL), int_is(2, O_NONBLOCK)}},
    {SYS_fcntl, "fcntl", {descriptor_in(0, pipes_sized), int_is(1, F_GETPIPE_SZ)}},
    {SYS_fcntl, "fcntl", {descriptor_in(0, pipes_sized), int_is(1, F_SETPIPE_SZ)}},
    {SYS_setsockopt, "setsockopt", {descriptor_in(0, proxy_socket), int_is(1, IPPROTO_TCP), int_is(2, TCP_NODELAY)}},
    {SYS_setsockopt, "setsockopt", {descriptor_in(0, proxy_socket), int_is(1, SOL_SOCKET), int_is(2, SO_RCVLOWAT)}},
    {SYS_getsockopt, "getsockopt", {descriptor_in(0, proxy_socket), int_is(1, IPPROTO_TCP), int_is(2, TCP_INFO)}},
    {SYS_shutdown, "shutdown", {descriptor_in(0, proxy_socket), int_is(1, SHUT_WR)}},
    {SYS_clock_gettime, "clock_gettime", {}},
    {SYS_restart_syscall, "restart_syscall", {}},
    {SYS_close, "close", {}},
    {SYS_exit_group, "exit_group", {}},
};
} // namespace


#elif defined(__arm__)

// armhf (ARMv7, hard float) and armel (ARMv5TE, soft float) make the same calls.
#if defined(__ARM_PCS_VFP)
const architecture own_architecture{AUDIT_ARCH_ARM, "armhf", 0};
#else
const architecture own_architecture{AUDIT_ARCH_ARM, "armel", 0};
#endif

// The socket calls are direct here, and the C library's send is the send call. The
// ARM-private calls (cacheflush, set_tls, ...) are in no rule.
namespace {
const call_rule tunnel_rules[] = {
    {SYS_read, "read", {descriptor_in(0, readable)}},
    {SYS_write, "write", {descriptor_in(0, writable)}},
    {SYS_splice, "splice", {descriptor_in(0, readable), descriptor_in(2, splice_sinks), int_within(5, any_splice_flags)}},
    {SYS_poll, "poll", {}},
    {SYS_send, "send", {descriptor_in(0, proxy_socket), int_within(3, any_send_flags)}},
    {SYS_fcntl64, "fcntl64", {descriptor_in(0, proxy_socket), int_is(1, F_SETFL), int_is(2, O_NONBLOCK)}},
    {SYS_fcntl64, "fcntl64", {descriptor_in(0, pipes_sized), int_is(1, F_GETPIPE_SZ)}},
    {SYS_fcntl64, "fcntl64", {descriptor_in(0, pipes_sized), int_is(1, F_SETPIPE_SZ)}},
    {SYS_setsockopt, "setsockopt", {descriptor_in(0, proxy_socket), int_is(1, IPPROTO_TCP), int_is(2, TCP_NODELAY)}},
    {SYS_setsockopt, "setsockopt", {descriptor_in(0, proxy_socket), int_is(1, SOL_SOCKET), int_is(2, SO_RCVLOWAT)}},
    {SYS_getsockopt, "getsockopt", {descriptor_in(0, proxy_socket), int_is(1, IPPROTO_TCP), int_is(2, TCP_INFO)}},
    {SYS_shutdown, "shutdown", {descriptor_in(0, proxy_socket), int_is(1, SHUT_WR)}},
    {SYS_clock_gettime64, "clock_gettime64", {}},
    {SYS_clock_gettime, "clock_gettime", {}},
    {SYS_restart_syscall, "restart_syscall", {}},
    {SYS_close, "close", {}},
    {SYS_exit_group, "exit_group", {}},
};
} // namespace


#elif defined(__powerpc64__)

const architecture own_architecture{AUDIT_ARCH_PPC64LE, "ppc64el", 0};

// poll, the send call (the C library's send, as on armhf), and fcntl the plain call.
namespace {
const call_rule tunnel_rules[] = {
    {SYS_read, "read", {descriptor_in(0, readable)}},
    {SYS_write, "write", {descriptor_in(0, writable)}},
    {SYS_splice, "splice", {descriptor_in(0, readable), descriptor_in(2, splice_sinks), int_within(5, any_splice_flags)}},
    {SYS_poll, "poll", {}},
    {SYS_send, "send", {descriptor_in(0, proxy_socket), int_within(3, any_send_flags)}},
    {SYS_fcntl, "fcntl", {descriptor_in(0, proxy_socket), int_is(1, F_SETFL), int_is(2, O_NONBLOCK)}},
    {SYS_fcntl, "fcntl", {descriptor_in(0, pipes_sized), int_is(1, F_GETPIPE_SZ)}},
    {SYS_fcntl, "fcntl", {descriptor_in(0, pipes_sized), int_is(1, F_SETPIPE_SZ)}},
    {SYS_setsockopt, "setsockopt", {descriptor_in(0, proxy_socket), int_is(1, IPPROTO_TCP), int_is(2, TCP_NODELAY)}},
    {SYS_setsockopt, "setsockopt", {descriptor_in(0, proxy_socket), int_is(1, SOL_SOCKET), int_is(2, SO_RCVLOWAT)}},
    {SYS_getsockopt, "getsockopt", {descriptor_in(0, proxy_socket), int_is(1, IPPROTO_TCP), int_is(2, TCP_INFO)}},
    {SYS_shutdown, "shutdown", {descriptor_in(0, proxy_socket), int_is(1, SHUT_WR)}},
    {SYS_clock_gettime, "clock_gettime", {}},
    {SYS_restart_syscall, "restart_syscall", {}},
    {SYS_close, "close", {}},
    {SYS_exit_group, "exit_group", {}},
};
} // namespace


#elif defined(__s390x__)

const architecture own_architecture{AUDIT_ARCH_S390X, "s390x", 0};

// The socket calls are the direct ones (src/direct_calls.h), not socketcall, and the
// C library's send is sendto: the calls and arguments are x86-64's.
namespace {
const call_rule tunnel_rules[] = {
    {SYS_read, "read", {descriptor_in(0, readable)}},
    {SYS_write, "write", {descriptor_in(0, writable)}},
    {SYS_splice, "splice", {descriptor_in(0, readable), descriptor_in(2, splice_sinks), int_within(5, any_splice_flags)}},
    {SYS_poll, "poll", {}},
    {SYS_sendto, "sendto", {descriptor_in(0, proxy_socket), int_within(3, any_send_flags), long_is(4, 0)}},
    {SYS_fcntl, "fcntl", {descriptor_in(0, proxy_socket), int_is(1, F_SETFL), int_is(2, O_NONBLOCK)}},
    {SYS_fcntl, "fcntl", {descriptor_in(0, pipes_sized), int_is(1, F_GETPIPE_SZ)}},
    {SYS_fcntl, "fcntl", {descriptor_in(0, pipes_sized), int_is(1, F_SETPIPE_SZ)}},
    {SYS_setsockopt, "setsockopt", {descriptor_in(0, proxy_socket), int_is(1, IPPROTO_TCP), int_is(2, TCP_NODELAY)}},
    {SYS_setsockopt, "setsockopt", {descriptor_in(0, proxy_socket), int_is(1, SOL_SOCKET), int_is(2, SO_RCVLOWAT)}},
    {SYS_getsockopt, "getsockopt", {descriptor_in(0, proxy_socket), int_is(1, IPPROTO_TCP), int_is(2, TCP_INFO)}},
    {SYS_shutdown, "shutdown", {descriptor_in(0, proxy_socket), int_is(1, SHUT_WR)}},
    {SYS_clock_gettime, "clock_gettime", {}},
    {SYS_restart_syscall, "restart_syscall", {}},
    {SYS_close, "close", {}},
    {SYS_exit_group, "exit_group", {}},
};
} // namespace


#endif

#if defined(QUORVEL_FILTER_TABLES)

const call_table tunnel_calls{tunnel_rules, sizeof tunnel_rules / sizeof tunnel_rules[0]};

// The same calls on every architecture, by its own numbers.
namespace {
const call_rule lookup_rules[] = {
    {SYS_execve, "execve", {}},
    {SYS_execveat, "execveat", {}},
    {SYS_ptrace, "ptrace", {}},
    {SYS_process_vm_readv, "process_vm_readv", {}},
    {SYS_process_vm_writev, "process_vm_writev", {}},
    {SYS_pidfd_getfd, "pidfd_getfd", {}},
    {SYS_pidfd_send_signal, "pidfd_send_signal", {}},
    {SYS_kill, "kill", {own_process(0)}},
    {SYS_tkill, "tkill", {own_process(0)}},
    {SYS_tgkill, "tgkill", {own_process(0)}},
    {SYS_rt_sigqueueinfo, "rt_sigqueueinfo", {own_process(0)}},
    {SYS_rt_tgsigqueueinfo, "rt_tgsigqueueinfo", {own_process(0)}},
    {SYS_personality, "personality", {}},
    {SYS_mount, "mount", {}},
#if defined(SYS_umount)
    {SYS_umount, "umount", {}}, // i386's old one
#endif
    {SYS_umount2, "umount2", {}},
    {SYS_pivot_root, "pivot_root", {}},
    {SYS_chroot, "chroot", {}},
    {SYS_move_mount, "move_mount", {}},
    {SYS_open_tree, "open_tree", {}},
    {SYS_fsopen, "fsopen", {}},
    {SYS_fsconfig, "fsconfig", {}},
    {SYS_fsmount, "fsmount", {}},
    {SYS_fspick, "fspick", {}},
    {SYS_mount_setattr, "mount_setattr", {}},
    {SYS_unshare, "unshare", {}},
    {SYS_setns, "setns", {}},
};
} // namespace

const call_table lookup_refusals{lookup_rules, sizeof lookup_rules / sizeof lookup_rules[0]};

#endif
