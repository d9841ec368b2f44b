// Landlock, the first stage of confinement: from just before the proxy's name is
// looked up, which reads files, may load name-service modules and parses DNS replies,
// to the end. Where the kernel has Landlock:
//   - files can be read only where name lookup reads them: the name-service
//     configuration under /etc (nsswitch.conf, hosts, host.conf, resolv.conf,
//     ld.so.cache, mdns.allow) and the architecture's library directories, where the
//     modules are; nothing can be written, made, removed or executed anywhere;
//   - TCP connects go only to the proxy's port and to DNS (port 53), and no TCP port
//     can be bound (Landlock ABI 4 on, Linux 6.7);
//   - signals go only to the process itself, and no abstract UNIX socket outside it
//     can be reached (ABI 6 on, Linux 6.12).
// Each right that the kernel's Landlock lacks is left out quietly. Connecting to a
// UNIX socket by its path (nscd, systemd-resolved, avahi) and UDP are not Landlock's
// to restrict.
#pragma once

#include "confinement.h"

#include <cstdint>

// Confines the process for good; proxy_port is the port it will connect to.
confinement_outcome enter_landlock(std::uint16_t proxy_port);
