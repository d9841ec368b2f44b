// Landlock, in one of two stages. Each handles every right that the running kernel's
// Landlock knows (files, TCP and UDP ports, UNIX sockets by path, abstract sockets and
// signals) and allows only what its process needs:
//
// - lookup, for the process that looks the proxy's name up (it reads files, may load
//   name-service modules and parses DNS replies): files readable only where name
//   lookup reads them, nothing written, made, removed or executed anywhere; TCP
//   connects only to DNS (port 53); UDP only to DNS, from a port the kernel picks;
//   UNIX sockets reached by path only at the name services (nscd, systemd-resolved,
//   avahi); no TCP port bound.
// - tunnel, for the process that connects to the proxy and relays: no file at all,
//   TCP connects only to the proxy's port, no UDP, no UNIX socket by path, nothing
//   bound.
//
// Both: signals only to the process's own domain and no abstract UNIX socket outside
// it. A right the kernel lacks is left out quietly; which Landlock version brings each
// is in landlock.cpp.
#pragma once

#include "confinement.h"

#include <cstdint>

enum class landlock_stage {
    lookup,
    tunnel,
};

// Confines the process for good; proxy_port is the port the tunnel connects to.
confinement_outcome enter_landlock(landlock_stage stage, std::uint16_t proxy_port);

// Whether this process's connects to UNIX sockets by path are confined: true once
// enter_landlock has entered a stage on a kernel that restricts them (Landlock ABI 9
// on, Linux 7.1). Before that, or where the kernel can't, a UNIX socket could reach
// any socket file of the user (an agent, a session bus): the lookup lets
// socket(AF_UNIX) through only when this is true.
bool landlock_confines_unix_connect();

// The rights enter_landlock handles on the running kernel, whatever the stage: every
// one the kernel's Landlock knows, as far as this program knows them. All zero
// without Landlock. For the tests, which compare it with what the kernel accepts.
struct landlock_rights {
    std::uint64_t fs;
    std::uint64_t net;
    std::uint64_t scoped;
};
landlock_rights landlock_handled_rights();
