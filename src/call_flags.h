// The flags the tunnel passes to splice and send, defined once: for the code that
// passes them (pump.cpp, proxy_connection.cpp) and for the tunnel filter's table
// (sandbox_table.cpp), which allows these bits and no other.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

// A relay's splice: it never waits (the poll loop does), and moves pages where it can.
inline constexpr unsigned int splice_now_flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// The staged pump's splice from its pipe to a regular file, which waits for the file.
inline constexpr unsigned int splice_waiting_flags = SPLICE_F_MOVE;

// A send on the proxy connection: a reset peer gives EPIPE, not SIGPIPE
// (proxy_connection.h says why).
inline constexpr int send_flags = MSG_NOSIGNAL;
// The same without waiting for room: the request's send while the reply is awaited.
inline constexpr int send_now_flags = MSG_NOSIGNAL | MSG_DONTWAIT;
