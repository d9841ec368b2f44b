// The handshake with the proxy, then the relay.
#pragma once

#include "proxy_connection.h"
#include "pump.h"
#include "reply.h"
#include "request.h"
#include "secret.h"

#include <optional>

// Sends the request, reads the reply header into reply and judges it. The request is
// wiped once it has been sent in full, and when the handshake fails. Returns 0 when
// the proxy accepted, else the exit status after reporting.
int run_handshake(proxy_connection& proxy, wiping<request_text>& request, const char* desthost,
                  reply_reader& reply);

// The handshake on the connected socket, then the bytes that followed the reply header
// to standard output, then the relay (with staging, staging_pipe_for standard output).
// Returns the exit status.
int run_tunnel(int socket, wiping<request_text>& request, const char* desthost,
               std::optional<staging_pipe> staging);
