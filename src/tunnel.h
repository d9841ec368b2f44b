// The handshake with the proxy, then the relay.
#pragma once

#include "confinement.h"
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

class connected_proxy; // connect.h

// The proxy connection with the tunnel's filter entered over it and over the staging
// pipe that the filter names: the one way into run_tunnel, which thus can run neither
// before the connect nor outside its filter. Only confine_tunnel makes one.
class confined_tunnel {
public:
    // entered, or refused by the kernel, or left out: the tunnel may run; failed or
    // unbuildable: it may not.
    confinement_outcome outcome() const { return outcome_; }

private:
    friend confined_tunnel confine_tunnel(const connected_proxy& proxy);
    friend int run_tunnel(confined_tunnel tunnel, wiping<request_text>& request,
                          const char* desthost);
    confined_tunnel(int proxy, std::optional<staging_pipe> staging, confinement_outcome outcome)
        : proxy_(proxy), staging_(std::move(staging)), outcome_(outcome)
    {
    }
    int proxy_;
    std::optional<staging_pipe> staging_;
    confinement_outcome outcome_;
};

// Makes the staging pipe for standard output (staging_pipe_for), then enters the
// tunnel's filter over the proxy connection and that pipe.
confined_tunnel confine_tunnel(const connected_proxy& proxy);

// The handshake on the confined connection, then the bytes that followed the reply
// header to standard output, then the relay. Returns the exit status.
int run_tunnel(confined_tunnel tunnel, wiping<request_text>& request, const char* desthost);
