// The two-way copy between standard input/output and the proxy connection.
#pragma once

#include "proxy_connection.h"
#include "pump.h"

#include <optional>

// Copies in_fd to proxy and proxy to out_fd until the proxy ends its side. At the end
// of in_fd the proxy's sending side is shut down and the proxy's data still goes on
// to out_fd. A pipe on either side is moved with splice(2), anything else with read
// and write. The proxy connection is switched to non-blocking mode and sends small
// writes at once; in_fd and out_fd keep the mode they came in. proxy has counted what
// the handshake read from it. Returns the exit status: 0 when the proxy ended its side
// in order, 255 after a failure (a reset among them), which has been reported on
// standard error. staging is the pipe for an out_fd that is a regular file
// (staging_pipe_for), made before the sandbox.
int relay(proxy_connection& proxy, int in_fd, int out_fd, std::optional<staging_pipe> staging);
