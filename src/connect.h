// The TCP connection to the proxy.
#pragma once

#include "fd.h"

// Connects to the proxy at host_name (a host name or dotted IPv4 address) on the low 16
// bits of port. Only the lookup's first IPv4 address is tried. On failure returns an
// invalid descriptor and sets *error to the system's or the resolver's text.
unique_fd sock_connect(const char* host_name, long port, const char** error);
