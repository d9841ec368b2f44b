// The filters' tables: per architecture, what the tunnel may call once the proxy
// connection is made, and what the process that looks the proxy's name up may call.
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
//
// lookup_calls is what the name lookup calls, measured with strace over the hosts:
// sources (tests/e2e/lookup_world.py): reading its configuration, loading modules
// (code mapped readable and executable, never writable too), and DNS over UDP and TCP
// on sockets of its own. socket() runs only for IPv4 and IPv6, datagram with UDP or
// stream with TCP, and for a UNIX stream where Landlock holds its connects to the name
// services' sockets (nscd, systemd-resolved, avahi); any other fails with EACCES, so
// that a source needing it (those services elsewhere, a netlink socket) is skipped as
// on a system without it. It writes its answer, and to avahi's socket (the mdns
// modules).
#include "sandbox_table.h"

#include "call_flags.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <linux/audit.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

// The tables stand one rule a line, as a reviewer reads them; clang-format would fold them.
// clang-format off

namespace {

// The descriptors each use may touch.
constexpr unsigned readable = standard_input | proxy_socket | staging_read_end;
constexpr unsigned writable = standard_output | standard_error | proxy_socket;
constexpr unsigned splice_sinks = standard_output | proxy_socket | staging_write_end;
constexpr unsigned pipes_sized = standard_input | standard_output | staging_write_end;

// The flag bits each use may set (call_flags.h).
constexpr std::uint32_t any_splice_flags = splice_now_flags | splice_waiting_flags;
constexpr std::uint32_t any_send_flags = send_flags | send_now_flags;

// The name lookup's: its files opened for reading only, module code never writable,
// the sockets exactly as the C library makes them.
#if !defined(O_LARGEFILE)
#define O_LARGEFILE 0
#endif
constexpr std::uint32_t lookup_open_flags = O_RDONLY | O_CLOEXEC | O_LARGEFILE;
constexpr std::uint64_t data_memory = PROT_READ | PROT_WRITE;
constexpr std::uint64_t code_memory = PROT_READ | PROT_EXEC;
constexpr std::uint64_t data_mapping = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_DENYWRITE;
constexpr std::uint64_t code_mapping = MAP_PRIVATE | MAP_FIXED | MAP_DENYWRITE;
constexpr std::uint32_t datagram = SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK; // DNS over UDP
constexpr std::uint32_t stream = SOCK_STREAM | SOCK_CLOEXEC;                   // DNS over TCP
constexpr std::uint32_t unix_stream = SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK; // nscd's
constexpr std::uint32_t varlink_send = MSG_DONTWAIT | MSG_NOSIGNAL; // systemd-resolved's
constexpr std::uint16_t not_for_the_lookup = EACCES;

} // namespace

// The sockets a name lookup may make, the same on every architecture.
#define LOOKUP_SOCKET_RULES(socket_call, name)                                           \
    {socket_call, name, {int_is(0, AF_INET), int_is(1, datagram), int_is(2, 0)}},        \
    {socket_call, name, {int_is(0, AF_INET), int_is(1, stream), int_is(2, 0)}},          \
    {socket_call, name, {int_is(0, AF_INET6), int_is(1, datagram), int_is(2, 0)}},       \
    {socket_call, name, {int_is(0, AF_INET6), int_is(1, stream), int_is(2, 0)}},         \
    {socket_call, name, {int_is(0, AF_UNIX), int_is(1, unix_stream), int_is(2, 0)}, 0, true}, \
    {socket_call, name, {int_is(0, AF_UNIX), int_is(1, SOCK_STREAM), int_is(2, 0)}, 0, true}, \
    {socket_call, name, {}, not_for_the_lookup}

// What the modules beyond files and dns call (mdns, myhostname, resolve, systemd), each
// with a C library of its own loaded: that library's malloc seeds its cache's key;
// systemd's modules block signals while they work and probe the capability bounding
// set, which fails here as for a capability the kernel lacks (the module takes the
// answer and goes on); avahi's client marks its socket close-on-exec, looks at its
// flags and writes its request (a socket only where Landlock confines UNIX connects).
// A call's rules stand together in a table: the write to avahi's socket is beside the
// answer's.
#define LOOKUP_MODULE_RULES(fcntl_call, fcntl_name)                                        \
    {SYS_getrandom, "getrandom", {long_is(1, sizeof(std::uintptr_t)), int_is(2, GRND_NONBLOCK)}}, \
    {SYS_rt_sigprocmask, "rt_sigprocmask", {int_is(0, SIG_BLOCK)}},                         \
    {SYS_rt_sigprocmask, "rt_sigprocmask", {int_is(0, SIG_SETMASK)}},                       \
    {SYS_prctl, "prctl", {int_is(0, PR_CAPBSET_READ)}, EINVAL},                             \
    {fcntl_call, fcntl_name, {int_is(1, F_GETFD)}, 0, true},                                \
    {fcntl_call, fcntl_name, {int_is(1, F_SETFD), int_is(2, FD_CLOEXEC)}, 0, true},         \
    {fcntl_call, fcntl_name, {int_is(1, F_GETFL)}, 0, true}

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
const call_rule lookup_rules[] = {
    {SYS_read, "read", {}},
    {SYS_pread64, "pread64", {}},
    {SYS_lseek, "lseek", {}},
    {SYS_write, "write", {descriptor_in(0, answer_pipe)}},
    {SYS_write, "write", {}, 0, true}, // avahi's request (LOOKUP_MODULE_RULES)
    {SYS_writev, "writev", {}},
    {SYS_openat, "openat", {int_within(2, lookup_open_flags)}},
    {SYS_newfstatat, "newfstatat", {}},
    {SYS_close, "close", {}},
    {SYS_mmap, "mmap", {long_within(2, data_memory), long_within(3, data_mapping)}},
    {SYS_mmap, "mmap", {long_is(2, code_memory), long_within(3, code_mapping)}},
    {SYS_mmap, "mmap", {long_is(2, PROT_READ), long_is(3, MAP_SHARED)}}, // nscd's database
    {SYS_mprotect, "mprotect", {long_is(2, PROT_READ)}}, // a module's relocations, read-only
    {SYS_munmap, "munmap", {}},
    {SYS_brk, "brk", {}}, // the heap, which the lookup may grow
    // A loaded C library asks for the stack's limit, and changes none.
    {SYS_prlimit64, "prlimit64", {int_is(0, 0), int_is(1, RLIMIT_STACK), long_is(2, 0)}},
    LOOKUP_SOCKET_RULES(SYS_socket, "socket"),
    LOOKUP_MODULE_RULES(SYS_fcntl, "fcntl"),
    {SYS_connect, "connect", {}},
    {SYS_setsockopt, "setsockopt", {int_is(1, IPPROTO_IP), int_is(2, IP_RECVERR)}},
    {SYS_setsockopt, "setsockopt", {int_is(1, IPPROTO_IPV6), int_is(2, IPV6_RECVERR)}},
    {SYS_poll, "poll", {}},
    {SYS_ppoll, "ppoll", {}}, // resolve's wait for its service
    {SYS_sendto, "sendto", {int_within(3, MSG_NOSIGNAL), long_is(4, 0)}},
    {SYS_sendto, "sendto", {int_is(3, varlink_send), long_is(4, 0)}}, // systemd-resolved's
    {SYS_recvfrom, "recvfrom", {}},
    {SYS_recvmsg, "recvmsg", {int_is(2, MSG_CMSG_CLOEXEC)}}, // nscd's descriptor
    {SYS_ioctl, "ioctl", {int_is(1, FIONREAD)}},
    {SYS_uname, "uname", {}},
    {SYS_futex, "futex", {}},
    {SYS_clock_gettime, "clock_gettime", {}},
    {SYS_restart_syscall, "restart_syscall", {}}, // a wait stopped and continued
    {SYS_exit_group, "exit_group", {}},
};
} // namespace


#elif defined(__i386__)

const architecture own_architecture{AUDIT_ARCH_I386, "i386", 0};

// The socket calls are the direct ones (src/direct_calls.h), not socketcall; the
// lookup's resolver makes socketcall, and the lookup's SIGSYS handler makes the direct
// call in its place (run_socketcall_directly), whose return needs rt_sigreturn.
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
const call_rule lookup_rules[] = {
    {SYS_read, "read", {}},
    {SYS__llseek, "_llseek", {}},
    {SYS_write, "write", {descriptor_in(0, answer_pipe)}},
    {SYS_write, "write", {}, 0, true}, // avahi's request (LOOKUP_MODULE_RULES)
    {SYS_writev, "writev", {}},
    {SYS_openat, "openat", {int_within(2, lookup_open_flags)}},
    {SYS_statx, "statx", {}},
    {SYS_close, "close", {}},
    {SYS_mmap2, "mmap2", {long_within(2, data_memory), long_within(3, data_mapping)}},
    {SYS_mmap2, "mmap2", {long_is(2, code_memory), long_within(3, code_mapping)}},
    {SYS_mmap2, "mmap2", {long_is(2, PROT_READ), long_is(3, MAP_SHARED)}}, // nscd's database
    {SYS_mprotect, "mprotect", {long_is(2, PROT_READ)}}, // a module's relocations, read-only
    {SYS_munmap, "munmap", {}},
    {SYS_brk, "brk", {}}, // the heap, which the lookup may grow
    // A loaded C library asks for the stack's limit, and changes none.
    {SYS_ugetrlimit, "ugetrlimit", {int_is(0, RLIMIT_STACK)}},
    LOOKUP_SOCKET_RULES(SYS_socket, "socket"),
    LOOKUP_MODULE_RULES(SYS_fcntl64, "fcntl64"),
    {SYS_connect, "connect", {}},
    {SYS_setsockopt, "setsockopt", {int_is(1, IPPROTO_IP), int_is(2, IP_RECVERR)}},
    {SYS_setsockopt, "setsockopt", {int_is(1, IPPROTO_IPV6), int_is(2, IPV6_RECVERR)}},
    {SYS_poll, "poll", {}},
    {SYS_ppoll, "ppoll", {}}, // resolve's wait for its service (32-bit time, as measured)
    {SYS_sendto, "sendto", {int_within(3, MSG_NOSIGNAL), long_is(4, 0)}},
    {SYS_sendto, "sendto", {int_is(3, varlink_send), long_is(4, 0)}}, // systemd-resolved's
    {SYS_recvfrom, "recvfrom", {}},
    {SYS_recvmsg, "recvmsg", {int_is(2, MSG_CMSG_CLOEXEC)}}, // nscd's descriptor
    {SYS_ioctl, "ioctl", {int_is(1, FIONREAD)}},
    {SYS_uname, "uname", {}},
    {SYS_futex, "futex", {}},
    {SYS_clock_gettime64, "clock_gettime64", {}},
    {SYS_clock_gettime, "clock_gettime", {}},
    {SYS_rt_sigreturn, "rt_sigreturn", {}}, // from socketcall's stand-in
    {SYS_restart_syscall, "restart_syscall", {}}, // a wait stopped and continued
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
const call_rule lookup_rules[] = {
    {SYS_read, "read", {}},
    {SYS_pread64, "pread64", {}},
    {SYS_lseek, "lseek", {}},
    {SYS_write, "write", {descriptor_in(0, answer_pipe)}},
    {SYS_write, "write", {}, 0, true}, // avahi's request (LOOKUP_MODULE_RULES)
    {SYS_writev, "writev", {}},
    {SYS_openat, "openat", {int_within(2, lookup_open_flags)}},
    {SYS_newfstatat, "newfstatat", {}},
    {SYS_close, "close", {}},
    {SYS_mmap, "mmap", {long_within(2, data_memory), long_within(3, data_mapping)}},
    {SYS_mmap, "mmap", {long_is(2, code_memory), long_within(3, code_mapping)}},
    {SYS_mmap, "mmap", {long_is(2, PROT_READ), long_is(3, MAP_SHARED)}}, // nscd's database
    {SYS_mprotect, "mprotect", {long_is(2, PROT_READ)}}, // a module's relocations, read-only
    {SYS_munmap, "munmap", {}},
    {SYS_brk, "brk", {}}, // the heap, which the lookup may grow
    // A loaded C library asks for the stack's limit, and changes none.
    {SYS_prlimit64, "prlimit64", {int_is(0, 0), int_is(1, RLIMIT_STACK), long_is(2, 0)}},
    LOOKUP_SOCKET_RULES(SYS_socket, "socket"),
    LOOKUP_MODULE_RULES(SYS_fcntl, "fcntl"),
    {SYS_connect, "connect", {}},
    {SYS_setsockopt, "setsockopt", {int_is(1, IPPROTO_IP), int_is(2, IP_RECVERR)}},
    {SYS_setsockopt, "setsockopt", {int_is(1, IPPROTO_IPV6), int_is(2, IPV6_RECVERR)}},
    {SYS_ppoll, "ppoll", {}},
    {SYS_sendto, "sendto", {int_within(3, MSG_NOSIGNAL), long_is(4, 0)}},
    {SYS_sendto, "sendto", {int_is(3, varlink_send), long_is(4, 0)}}, // systemd-resolved's
    {SYS_recvfrom, "recvfrom", {}},
    {SYS_recvmsg, "recvmsg", {int_is(2, MSG_CMSG_CLOEXEC)}}, // nscd's descriptor
    {SYS_ioctl, "ioctl", {int_is(1, FIONREAD)}},
    {SYS_uname, "uname", {}},
    {SYS_futex, "futex", {}},
    {SYS_clock_gettime, "clock_gettime", {}},
    {SYS_restart_syscall, "restart_syscall", {}}, // a wait stopped and continued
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
const call_rule lookup_rules[] = {
    {SYS_read, "read", {}},
    {SYS_pread64, "pread64", {}},
    {SYS__llseek, "_llseek", {}},
    {SYS_write, "write", {descriptor_in(0, answer_pipe)}},
    {SYS_write, "write", {}, 0, true}, // avahi's request (LOOKUP_MODULE_RULES)
    {SYS_writev, "writev", {}},
    {SYS_openat, "openat", {int_within(2, lookup_open_flags)}},
    {SYS_fstatat64, "fstatat64", {}},
    {SYS_statx, "statx", {}},
    {SYS_close, "close", {}},
    {SYS_mmap2, "mmap2", {long_within(2, data_memory), long_within(3, data_mapping)}},
    {SYS_mmap2, "mmap2", {long_is(2, code_memory), long_within(3, code_mapping)}},
    {SYS_mmap2, "mmap2", {long_is(2, PROT_READ), long_is(3, MAP_SHARED)}}, // nscd's database
    {SYS_mprotect, "mprotect", {long_is(2, PROT_READ)}}, // a module's relocations, read-only
    {SYS_munmap, "munmap", {}},
    {SYS_brk, "brk", {}}, // the heap, which the lookup may grow
    // A loaded C library asks for the stack's limit, and changes none.
    {SYS_prlimit64, "prlimit64", {int_is(0, 0), int_is(1, RLIMIT_STACK), long_is(2, 0)}},
    LOOKUP_SOCKET_RULES(SYS_socket, "socket"),
    LOOKUP_MODULE_RULES(SYS_fcntl64, "fcntl64"),
    {SYS_connect, "connect", {}},
    {SYS_setsockopt, "setsockopt", {int_is(1, IPPROTO_IP), int_is(2, IP_RECVERR)}},
    {SYS_setsockopt, "setsockopt", {int_is(1, IPPROTO_IPV6), int_is(2, IPV6_RECVERR)}},
    {SYS_poll, "poll", {}},
    {SYS_ppoll, "ppoll", {}}, // resolve's wait for its service (32-bit time, as on i386)
    {SYS_send, "send", {int_within(3, MSG_NOSIGNAL)}},
    {SYS_send, "send", {int_is(3, varlink_send)}}, // systemd-resolved's
    {SYS_recvfrom, "recvfrom", {}},
    {SYS_recvmsg, "recvmsg", {int_is(2, MSG_CMSG_CLOEXEC)}}, // nscd's descriptor
    {SYS_ioctl, "ioctl", {int_is(1, FIONREAD)}},
    {SYS_uname, "uname", {}},
    {SYS_futex, "futex", {}},
    {SYS_clock_gettime64, "clock_gettime64", {}},
    {SYS_clock_gettime, "clock_gettime", {}},
    {SYS_restart_syscall, "restart_syscall", {}}, // a wait stopped and continued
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
const call_rule lookup_rules[] = {
    {SYS_read, "read", {}},
    {SYS_pread64, "pread64", {}},
    {SYS__llseek, "_llseek", {}},
    {SYS_write, "write", {descriptor_in(0, answer_pipe)}},
    {SYS_write, "write", {}, 0, true}, // avahi's request (LOOKUP_MODULE_RULES)
    {SYS_writev, "writev", {}},
    {SYS_openat, "openat", {int_within(2, lookup_open_flags)}},
    {SYS_newfstatat, "newfstatat", {}},
    {SYS_close, "close", {}},
    {SYS_mmap, "mmap", {long_within(2, data_memory), long_within(3, data_mapping)}},
    {SYS_mmap, "mmap", {long_is(2, code_memory), long_within(3, code_mapping)}},
    {SYS_mmap, "mmap", {long_is(2, PROT_READ), long_is(3, MAP_SHARED)}}, // nscd's database
    {SYS_mprotect, "mprotect", {long_is(2, PROT_READ)}}, // a module's relocations, read-only
    {SYS_munmap, "munmap", {}},
    {SYS_brk, "brk", {}}, // the heap, which the lookup may grow
    // A loaded C library asks for the stack's limit, and changes none.
    {SYS_prlimit64, "prlimit64", {int_is(0, 0), int_is(1, RLIMIT_STACK), long_is(2, 0)}},
    LOOKUP_SOCKET_RULES(SYS_socket, "socket"),
    LOOKUP_MODULE_RULES(SYS_fcntl, "fcntl"),
    {SYS_connect, "connect", {}},
    {SYS_setsockopt, "setsockopt", {int_is(1, IPPROTO_IP), int_is(2, IP_RECVERR)}},
    {SYS_setsockopt, "setsockopt", {int_is(1, IPPROTO_IPV6), int_is(2, IPV6_RECVERR)}},
    {SYS_poll, "poll", {}},
    {SYS_ppoll, "ppoll", {}}, // resolve's wait for its service
    {SYS_send, "send", {int_within(3, MSG_NOSIGNAL)}},
    {SYS_send, "send", {int_is(3, varlink_send)}}, // systemd-resolved's
    {SYS_recvfrom, "recvfrom", {}},
    {SYS_recvmsg, "recvmsg", {int_is(2, MSG_CMSG_CLOEXEC)}}, // nscd's descriptor
    {SYS_ioctl, "ioctl", {int_is(1, FIONREAD)}},
    {SYS_uname, "uname", {}},
    {SYS_futex, "futex", {}},
    {SYS_clock_gettime, "clock_gettime", {}},
    {SYS_restart_syscall, "restart_syscall", {}}, // a wait stopped and continued
    {SYS_exit_group, "exit_group", {}},
};
} // namespace


#elif defined(__s390x__)

const architecture own_architecture{AUDIT_ARCH_S390X, "s390x", 0};

// The socket calls are the direct ones (src/direct_calls.h), not socketcall, and the
// C library's send is sendto: the calls and arguments are x86-64's. The lookup's
// resolver makes socketcall, and the lookup's SIGSYS handler makes the direct call in
// its place (run_socketcall_directly), whose return needs rt_sigreturn. s390x's mmap is
// the old one, whose six arguments are in memory behind its first, where no filter
// reads: the lookup's mmap is allowed with any protection and flags (mprotect is still
// held to read-only); the tunnel's table has no memory call.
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
const call_rule lookup_rules[] = {
    {SYS_read, "read", {}},
    {SYS_pread64, "pread64", {}},
    {SYS_lseek, "lseek", {}},
    {SYS_write, "write", {descriptor_in(0, answer_pipe)}},
    {SYS_write, "write", {}, 0, true}, // avahi's request (LOOKUP_MODULE_RULES)
    {SYS_writev, "writev", {}},
    {SYS_openat, "openat", {int_within(2, lookup_open_flags)}},
    {SYS_newfstatat, "newfstatat", {}},
    {SYS_close, "close", {}},
    {SYS_mmap, "mmap", {}}, // its arguments are in memory (above)
    {SYS_mprotect, "mprotect", {long_is(2, PROT_READ)}}, // a module's relocations, read-only
    {SYS_munmap, "munmap", {}},
    {SYS_brk, "brk", {}}, // the heap, which the lookup may grow
    // A loaded C library asks for the stack's limit, and changes none.
    {SYS_prlimit64, "prlimit64", {int_is(0, 0), int_is(1, RLIMIT_STACK), long_is(2, 0)}},
    LOOKUP_SOCKET_RULES(SYS_socket, "socket"),
    LOOKUP_MODULE_RULES(SYS_fcntl, "fcntl"),
    {SYS_connect, "connect", {}},
    {SYS_setsockopt, "setsockopt", {int_is(1, IPPROTO_IP), int_is(2, IP_RECVERR)}},
    {SYS_setsockopt, "setsockopt", {int_is(1, IPPROTO_IPV6), int_is(2, IPV6_RECVERR)}},
    {SYS_poll, "poll", {}},
    {SYS_ppoll, "ppoll", {}}, // resolve's wait for its service
    {SYS_sendto, "sendto", {int_within(3, MSG_NOSIGNAL), long_is(4, 0)}},
    {SYS_sendto, "sendto", {int_is(3, varlink_send), long_is(4, 0)}}, // systemd-resolved's
    {SYS_recvfrom, "recvfrom", {}},
    {SYS_recvmsg, "recvmsg", {int_is(2, MSG_CMSG_CLOEXEC)}}, // nscd's descriptor
    {SYS_ioctl, "ioctl", {int_is(1, FIONREAD)}},
    {SYS_uname, "uname", {}},
    {SYS_futex, "futex", {}},
    {SYS_clock_gettime, "clock_gettime", {}},
    {SYS_restart_syscall, "restart_syscall", {}}, // a wait stopped and continued
    {SYS_rt_sigreturn, "rt_sigreturn", {}}, // from socketcall's stand-in
    {SYS_exit_group, "exit_group", {}},
};
} // namespace


#endif

#if defined(QUORVEL_FILTER_TABLES)

// clang-format on

const call_table tunnel_calls{tunnel_rules, sizeof tunnel_rules / sizeof tunnel_rules[0]};

const call_table lookup_calls{lookup_rules, sizeof lookup_rules / sizeof lookup_rules[0]};

// Every rule fits the copy: none is dropped, unseen, from the lookup's filter.
static_assert(sizeof lookup_rules / sizeof lookup_rules[0] <= lookup_rule_capacity,
              "lookup_rule_capacity is smaller than the lookup's table");

call_table lookup_rules_for(bool unix_connects_confined, call_rule (&rules)[lookup_rule_capacity])
{
    std::size_t count = 0;
    for (const call_rule& rule : lookup_calls)
        if (unix_connects_confined || !rule.where_unix_connects_confined)
            rules[count++] = rule;
    return call_table{rules, count};
}

#endif
