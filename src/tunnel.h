// The handshake with the proxy, then the relay.
#pragma once

#include "request.h"

// Sends the request, reads the reply header and judges it. A refusal is reported and
// gives 255; after acceptance the bytes that followed the header go to standard
// output and the relay runs. Returns the exit status.
int run_tunnel(int proxy, const request_text& request, const char* desthost);
