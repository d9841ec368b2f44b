// The handshake with the proxy, then the relay.
#pragma once

#include "reply.h"
#include "request.h"
#include "secret.h"
#include "proxy_connection.h"

// Sends the request, reads the reply header into reply and judges it. The request is
// wiped once it has been sent in full, and when the handshake fails. Returns 0 when
// the proxy accepted, else the exit status after reporting.
int run_handshake(proxy_connection& proxy, wiping<request_text>& request, const char* desthost,
                  reply_reader& reply);

// The handshake on the connected socket, then the bytes that followed the reply header
// to standard output, then the relay. Returns the exit status.
int run_tunnel(int socket, wiping<request_text>& request, const char* desthost);
