#include "direct_calls.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__i386__) || defined(__s390x__)

#include <linux/net.h>
#include <ucontext.h>

namespace {

// A direct call's result, or the C library's call when the kernel lacks the direct one.
template <typename Fallback>
long or_else(long result, Fallback fallback)
{
    if (result < 0 && errno == ENOSYS)
        return fallback();
    return result;
}

} // namespace

ssize_t direct_send(int socket, const void* buf, std::size_t size, int flags)
{
    return or_else(::syscall(SYS_sendto, socket, buf, size, flags, nullptr, 0),
                   [&] { return ::send(socket, buf, size, flags); });
}

int direct_setsockopt(int socket, int level, int name, const void* value, socklen_t size)
{
    return static_cast<int>(
        or_else(::syscall(SYS_setsockopt, socket, level, name, value, size),
                [&] { return ::setsockopt(socket, level, name, value, size); }));
}

int direct_getsockopt(int socket, int level, int name, void* value, socklen_t* size)
{
    return static_cast<int>(
        or_else(::syscall(SYS_getsockopt, socket, level, name, value, size),
                [&] { return ::getsockopt(socket, level, name, value, size); }));
}

int direct_shutdown(int socket, int how)
{
    return static_cast<int>(
        or_else(::syscall(SYS_shutdown, socket, how), [&] { return ::shutdown(socket, how); }));
}

// Where socketcall's arguments are in the trapped call's registers, and where its
// result goes: its first argument says which call, its second where that call's
// arguments are.
#if defined(__i386__)
constexpr int which_call = REG_EBX, call_arguments = REG_ECX, call_result = REG_EAX;
#else
// s390x: r2 holds the result, not the first argument, by the time the handler runs; the
// filter passes which call in the trap's data (si_errno). r3 still holds the array's
// address.
constexpr int call_arguments = 3, call_result = 2;
#endif

bool run_socketcall_directly([[maybe_unused]] const siginfo_t& info, void* context)
{
    auto* const registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const auto* a = reinterpret_cast<const unsigned long*>(registers[call_arguments]);
#if defined(__i386__)
    const long which = registers[which_call];
#else
    const long which = info.si_errno;
#endif
    const int saved_errno = errno;
    long result;
    switch (which) {
    case SYS_SOCKET:
        result = ::syscall(SYS_socket, a[0], a[1], a[2]);
        break;
    case SYS_CONNECT:
        result = ::syscall(SYS_connect, a[0], a[1], a[2]);
        break;
    case SYS_SEND:
        result = ::syscall(SYS_sendto, a[0], a[1], a[2], a[3], 0, 0);
        break;
    case SYS_SENDTO:
        result = ::syscall(SYS_sendto, a[0], a[1], a[2], a[3], a[4], a[5]);
        break;
    case SYS_RECV: // systemd-resolved's client
        result = ::syscall(SYS_recvfrom, a[0], a[1], a[2], a[3], 0, 0);
        break;
    case SYS_RECVFROM:
        result = ::syscall(SYS_recvfrom, a[0], a[1], a[2], a[3], a[4], a[5]);
        break;
    case SYS_RECVMSG:
        result = ::syscall(SYS_recvmsg, a[0], a[1], a[2]);
        break;
    case SYS_SETSOCKOPT:
        result = ::syscall(SYS_setsockopt, a[0], a[1], a[2], a[3], a[4]);
        break;
    default:
        return false;
    }
    registers[call_result] = result < 0 ? -errno : result;
    errno = saved_errno;
    return true;
}

bool direct_socket_calls_work()
{
    // No descriptor -1: EBADF where the call exists, ENOSYS where it doesn't.
    return ::syscall(SYS_shutdown, -1, SHUT_WR) == 0 || errno != ENOSYS;
}

#if defined(__i386__)
bool direct_is_regular_file(int fd)
{
    // The C library's struct stat64 is the kernel's for this call.
    struct stat64 st;
    static_assert(sizeof st == 96, "struct stat64 is not the kernel's i386 layout");
    return ::syscall(SYS_fstat64, fd, &st) == 0 && S_ISREG(st.st_mode);
}
#else
bool direct_is_regular_file(int fd)
{
    struct stat st; // called before the filter: any fstat will do
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
#endif

#else

ssize_t direct_send(int socket, const void* buf, std::size_t size, int flags)
{
    return ::send(socket, buf, size, flags);
}

int direct_setsockopt(int socket, int level, int name, const void* value, socklen_t size)
{
    return ::setsockopt(socket, level, name, value, size);
}

int direct_getsockopt(int socket, int level, int name, void* value, socklen_t* size)
{
    return ::getsockopt(socket, level, name, value, size);
}

int direct_shutdown(int socket, int how)
{
    return ::shutdown(socket, how);
}

bool run_socketcall_directly(const siginfo_t&, void*)
{
    return false;
}

bool direct_socket_calls_work()
{
    return true;
}

bool direct_is_regular_file(int fd)
{
#if defined(__x86_64__) || defined(__aarch64__)
    // The C library's struct stat is the kernel's on x86-64 (144 bytes) and arm64 (128).
    struct stat st;
#if defined(__x86_64__)
    static_assert(sizeof st == 144, "struct stat is not the kernel's x86-64 layout");
#else
    static_assert(sizeof st == 128, "struct stat is not the kernel's arm64 layout");
#endif
    return ::syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode);
#elif defined(__arm__)
    // The C library's struct stat64 is the kernel's for this call.
    struct stat64 st;
    static_assert(sizeof st == 104, "struct stat64 is not the kernel's ARM layout");
    return ::syscall(SYS_fstat64, fd, &st) == 0 && S_ISREG(st.st_mode);
#else
    struct stat st; // called before the filter: any fstat will do
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
#endif
}

#endif
