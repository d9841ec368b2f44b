// The system calls made after the connect that the C library would make in a form
// the sandbox's filter (sandbox.h) can't check.
//
// - On i386 and s390x the C library sends the socket calls through socketcall(2),
//   whose arguments sit in memory where a filter can't read them. Here they are the
//   direct calls (Linux 4.3 on), whose arguments are registers like any call's; on an
//   older kernel they fall back to the C library's (the sandbox stays off there, see
//   direct_socket_calls_work). Elsewhere they are the C library's calls, which are
//   direct (the send of armhf and ppc64el is the send call).
// - The C library may make fstat a call on a path (newfstatat or statx with an empty
//   path and AT_EMPTY_PATH). Here it is the fstat call itself (fstat64 on the 32-bit
//   architectures), which takes only the descriptor; on ppc64el and s390x it is the
//   C library's. The relay's look at standard output is made before the filter,
//   whose table has none of them.
#pragma once

#include <csignal>
#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

ssize_t direct_send(int socket, const void* buf, std::size_t size, int flags);
int direct_setsockopt(int socket, int level, int name, const void* value, socklen_t size);
int direct_getsockopt(int socket, int level, int name, void* value, socklen_t* size);
int direct_shutdown(int socket, int how);

// True when fd is open on a regular file; false with errno set when fstat fails.
bool direct_is_regular_file(int fd);

// For the name lookup's filter on i386 and s390x, where the C library's resolver sends
// its socket calls through socketcall(2), which the filter refuses (a trap, SIGSYS):
// makes the trapped call as the direct call it stands for, which the filter then judges
// by its arguments like any other, and puts its result where the interrupted call
// returns it. info and context are the SIGSYS handler's. False for a call it does not
// stand in for (and everywhere else).
bool run_socketcall_directly(const siginfo_t& info, void* context);

#if defined(__s390x__)
// The calls run_socketcall_directly stands in for: each case of its switch. On s390x
// the trapped call's first argument is gone from the registers by the time the handler
// runs, so the filter hands it over in the trap's data (filter_program.cpp).
#include <linux/net.h>
inline constexpr int socketcall_stand_ins[] = {SYS_SOCKET,  SYS_CONNECT,   SYS_SEND,
                                               SYS_SENDTO,  SYS_RECV,      SYS_RECVFROM,
                                               SYS_RECVMSG, SYS_SETSOCKOPT};
#endif

// False where the direct socket calls are missing (i386 before Linux 4.3): the socket
// calls then go through socketcall, which the filter refuses.
bool direct_socket_calls_work();
