#include "sandbox.h"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(QUORVEL_NO_SANDBOX)

#include "direct_calls.h"
#include "message.h"
#include "under_valgrind.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t own_arch = AUDIT_ARCH_X86_64;
#else
constexpr std::uint32_t own_arch = AUDIT_ARCH_I386;
#endif
constexpr std::uint32_t x32_bit = 0x40000000; // __X32_SYSCALL_BIT: in an x32 call's number

// --- the refusal ------------------------------------------------------------------

// A refused call raises SIGSYS (SECCOMP_RET_TRAP), and this handler ends the process
// with one line and status 255: the tunnel ends as after any other failure, with the
// call named: never a hang, never a core dump. Not SECCOMP_RET_ERRNO: a failed call
// could be retried, ignored or reported as something else (a refused write as "Error
// writing to proxy: Operation not permitted"). Not SECCOMP_RET_KILL_PROCESS: that
// ends the process without a word, and dumps core. The handler itself makes only
// write and exit_group, which are allowed, runs with every other signal blocked, and
// formats by hand: no printf in a signal handler.
constexpr int seccomp_signal_code = 1; // SYS_SECCOMP, from <asm-generic/siginfo.h>

void on_refused_call(int, siginfo_t* info, void*)
{
    if (info->si_code != seccomp_signal_code)
        _exit(failure_status); // sent by another process: no call to name
    std::uint32_t call = static_cast<std::uint32_t>(info->si_syscall);
    const char* abi = "another ABI";
    if (info->si_arch == AUDIT_ARCH_X86_64) {
        abi = call & x32_bit ? "x32" : "x86-64";
        call &= ~x32_bit;
    } else if (info->si_arch == AUDIT_ARCH_I386) {
        abi = "i386";
    }
    report_failure_from_signal_handler(
        "Sandbox refused system call %u (%s); the tunnel is closed", call, abi);
}

// --- the filter -------------------------------------------------------------------

// Where a jump leads, while the program is put together: a relative count, or one of
// the two last instructions, the refusal and the allowance.
constexpr std::uint8_t to_refuse = 0xFE;
constexpr std::uint8_t to_allow = 0xFF;

constexpr std::uint32_t call_number = offsetof(seccomp_data, nr);
constexpr std::uint32_t call_arch = offsetof(seccomp_data, arch);

// The low and high 32 bits of argument i (little-endian).
constexpr std::uint32_t argument_low(int i)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i);
}

constexpr std::uint32_t argument_high(int i)
{
    return argument_low(i) + 4;
}

class filter_program {
public:
    static constexpr std::size_t capacity = 96;

    constexpr void load(std::uint32_t offset) { emit(BPF_LD | BPF_W | BPF_ABS, offset); }
    constexpr void allow_if(std::uint32_t value) { emit(BPF_JMP | BPF_JEQ | BPF_K, value, to_allow); }
    constexpr void refuse_unless(std::uint32_t value)
    {
        emit(BPF_JMP | BPF_JEQ | BPF_K, value, 0, to_refuse);
    }
    constexpr void refuse_if_any(std::uint32_t bits)
    {
        emit(BPF_JMP | BPF_JSET | BPF_K, bits, to_refuse);
    }
    constexpr void allow() { emit(BPF_RET | BPF_K, SECCOMP_RET_ALLOW); }

    // The rules between begin_call and end_call apply to call number nr only; its
    // arguments are refused unless a rule allows them.
    constexpr void begin_call(long nr)
    {
        load(call_number);
        call_start_ = size_;
        emit(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr));
    }
    constexpr void end_call()
    {
        emit(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
        set_jump(code_[call_start_].jf, size_ - call_start_ - 1);
    }

    // Allowed when argument 1 is level and argument 2 name (a socket option).
    constexpr void allow_option(int level, int name)
    {
        load(argument_low(1));
        emit(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(level), 0, 2);
        load(argument_low(2));
        allow_if(static_cast<std::uint32_t>(name));
    }

    // Ends the program with the refusal and the allowance, and resolves the jumps to
    // them.
    constexpr void finish()
    {
        emit(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
        emit(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        for (std::size_t i = 0; i + 2 < size_; ++i) {
            resolve(code_[i].jt, i);
            resolve(code_[i].jf, i);
        }
    }

    // False when a jump is too long for BPF, or the program too long.
    constexpr bool fits() const { return fits_; }

    const sock_filter* code() const { return code_; }
    constexpr std::size_t size() const { return size_; }

private:
    constexpr void emit(std::uint16_t op, std::uint32_t k, std::uint8_t jt = 0, std::uint8_t jf = 0)
    {
        if (size_ == capacity) {
            fits_ = false;
            return;
        }
        code_[size_++] = sock_filter{op, jt, jf, k};
    }
    constexpr void set_jump(std::uint8_t& field, std::size_t distance)
    {
        if (distance >= to_refuse)
            fits_ = false;
        field = static_cast<std::uint8_t>(distance);
    }
    constexpr void resolve(std::uint8_t& field, std::size_t at)
    {
        if (field == to_refuse)
            set_jump(field, size_ - 2 - at - 1);
        else if (field == to_allow)
            set_jump(field, size_ - 1 - at - 1);
    }

    sock_filter code_[capacity]{};
    std::size_t size_ = 0;
    std::size_t call_start_ = 0;
    bool fits_ = true;
};

#if defined(__x86_64__)
constexpr long fcntl_call = SYS_fcntl;
constexpr long fstat_call = SYS_fstat;
constexpr long mmap_call = SYS_mmap;
#else
constexpr long fcntl_call = SYS_fcntl64;
constexpr long fstat_call = SYS_fstat64;
constexpr long mmap_call = SYS_mmap2;
#endif

// What the handshake and the relay call, measured with strace on both executables
// over every path the tests take (docs/development.md lists it). A call added to the
// program after the connect needs its rule here and its row in the filter's table test.
constexpr filter_program build_filter()
{
    filter_program p;
    p.load(call_arch);
    p.refuse_unless(own_arch);
    p.load(call_number);
#if defined(__x86_64__)
    p.refuse_if_any(x32_bit);
#endif
    // Moving bytes, waiting, the staged pump's pipe, the relay's look at standard
    // output, the half-close, the time (where the vDSO falls back to the call), a wait
    // continued after a stop, the C library's memory (and the key its malloc takes
    // from getrandom on first use), and the end.
    constexpr long plain_calls[] = {SYS_read, SYS_write, SYS_poll, SYS_splice, SYS_pipe2,
                                    SYS_close, fstat_call, SYS_shutdown, SYS_clock_gettime,
#if defined(__i386__)
                                    SYS_clock_gettime64,
#endif
                                    SYS_restart_syscall, SYS_brk, SYS_munmap, SYS_getrandom,
                                    SYS_exit_group};
    for (const long call : plain_calls)
        p.allow_if(static_cast<std::uint32_t>(call));

    // On the descriptors the program has: the proxy connection made non-blocking, pipe
    // sizes asked, enlarged and handed back.
    p.begin_call(fcntl_call);
    p.load(argument_low(1));
    constexpr int fcntl_commands[] = {F_SETFL, F_GETPIPE_SZ, F_SETPIPE_SZ};
    for (const int command : fcntl_commands)
        p.allow_if(static_cast<std::uint32_t>(command));
    p.end_call();

    p.begin_call(SYS_setsockopt);
    p.allow_option(IPPROTO_TCP, TCP_NODELAY);
    p.end_call();

    p.begin_call(SYS_getsockopt);
    p.allow_option(IPPROTO_TCP, TCP_INFO);
    p.end_call();

    // send(2) on the proxy connection, with no address: none to another peer.
    p.begin_call(SYS_sendto);
    p.load(argument_low(4));
    p.refuse_unless(0);
#if defined(__x86_64__)
    p.load(argument_high(4));
    p.refuse_unless(0);
#endif
    p.allow();
    p.end_call();

    // Memory for the C library, never executable.
    constexpr long memory_calls[] = {mmap_call, SYS_mprotect};
    for (const long call : memory_calls) {
        p.begin_call(call);
        p.load(argument_low(2));
        p.refuse_if_any(PROT_EXEC);
        p.allow();
        p.end_call();
    }
    p.finish();
    return p;
}

constexpr filter_program filter = build_filter();
static_assert(filter.fits(), "the filter has a jump too long for BPF, or too many rules");

bool kernel_refuses(int error)
{
    return error == EINVAL || error == ENOSYS || error == EACCES || error == EPERM ||
           error == ENOMEM;
}

} // namespace

sandbox_outcome enter_sandbox()
{
    if (RUNNING_ON_VALGRIND)
        return sandbox_outcome::left_out;
    if (!direct_socket_calls_work())
        return sandbox_outcome::refused;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        return kernel_refuses(errno) ? sandbox_outcome::refused : sandbox_outcome::failed;

    struct sigaction action {};
    action.sa_sigaction = on_refused_call;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    if (::sigaction(SIGSYS, &action, nullptr) < 0)
        return sandbox_outcome::failed;

    sock_fprog program{static_cast<unsigned short>(filter.size()),
                       const_cast<sock_filter*>(filter.code())};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) < 0)
        return kernel_refuses(errno) ? sandbox_outcome::refused : sandbox_outcome::failed;
    return sandbox_outcome::entered;
}

#else

sandbox_outcome enter_sandbox()
{
    return sandbox_outcome::left_out;
}

#endif
