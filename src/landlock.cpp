#include "landlock.h"

#if !defined(QUORVEL_NO_SANDBOX)

#include "fd.h"
#include "under_valgrind.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// --- Landlock's rights, by the ABI version that brings them --------------------------
// The build's kernel headers (Linux 6.1) know only ABI 1 and 2; the values are the
// kernel's own. ABIs 7, 8 and 11 bring flags only (audit logging, all threads at once,
// no new privileges with the domain), no right to handle.
namespace right {
// ABI 1 (Linux 5.13): files.
constexpr std::uint64_t fs_read_file = 1ULL << 2;
constexpr std::uint64_t fs_abi1 = (1ULL << 13) - 1; // execute to make_sym
// ABI 2 (5.19): linking or renaming into another directory.
constexpr std::uint64_t fs_refer = 1ULL << 13;
// ABI 3 (6.2): truncating.
constexpr std::uint64_t fs_truncate = 1ULL << 14;
// ABI 4 (6.7): TCP ports.
constexpr std::uint64_t net_bind_tcp = 1ULL << 0;
constexpr std::uint64_t net_connect_tcp = 1ULL << 1;
// ABI 5 (6.10): ioctl on devices opened from here on.
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15;
// ABI 6 (6.12): abstract UNIX sockets and signals outside the domain.
constexpr std::uint64_t scope_abstract_unix = 1ULL << 0;
constexpr std::uint64_t scope_signal = 1ULL << 1;
// ABI 9 (7.1): connecting (or sending) to a UNIX socket by its path.
constexpr std::uint64_t fs_resolve_unix = 1ULL << 16;
// ABI 10 (7.2): UDP ports: binding (an automatic bind counts as a bind to port 0),
// and setting or sending to a remote port.
constexpr std::uint64_t net_bind_udp = 1ULL << 2;
constexpr std::uint64_t net_connect_send_udp = 1ULL << 3;
} // namespace right

constexpr int rule_net_port = 2; // LANDLOCK_RULE_NET_PORT, ABI 4

struct abi_rights {
    long abi;
    landlock_rights adds;
};
constexpr abi_rights rights_by_abi[] = {
    {1, {right::fs_abi1, 0, 0}},
    {2, {right::fs_refer, 0, 0}},
    {3, {right::fs_truncate, 0, 0}},
    {4, {0, right::net_bind_tcp | right::net_connect_tcp, 0}},
    {5, {right::fs_ioctl_dev, 0, 0}},
    {6, {0, 0, right::scope_abstract_unix | right::scope_signal}},
    {9, {right::fs_resolve_unix, 0, 0}},
    {10, {0, right::net_bind_udp | right::net_connect_send_udp, 0}},
};

// struct landlock_ruleset_attr as far as it is used: ABI 1 reads the first field, 4
// the second, 6 the third.
struct ruleset_attributes {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

// struct landlock_net_port_attr
struct net_port_attributes {
    std::uint64_t allowed_access;
    std::uint64_t port;
};
// ---------------------------------------------------------------------------------

#if defined(__x86_64__)
#define MULTIARCH "x86_64-linux-gnu"
#elif defined(__i386__)
#define MULTIARCH "i386-linux-gnu"
#elif defined(__aarch64__)
#define MULTIARCH "aarch64-linux-gnu"
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
#define MULTIARCH "arm-linux-gnueabihf"
#elif defined(__arm__)
#define MULTIARCH "arm-linux-gnueabi"
#elif defined(__powerpc64__)
#define MULTIARCH "powerpc64le-linux-gnu"
#elif defined(__s390x__)
#define MULTIARCH "s390x-linux-gnu"
#endif

// What name lookup reads, measured with strace over every hosts: source: the
// configuration, the loader's cache of library paths, and the directories where the
// name-service modules of this architecture and the libraries they need are.
constexpr const char* readable_paths[] = {
    "/etc/nsswitch.conf",
    "/etc/hosts",
    "/etc/host.conf",
    "/etc/resolv.conf",
    "/etc/ld.so.cache",
    "/etc/mdns.allow",
#if defined(MULTIARCH)
    "/lib/" MULTIARCH,
    "/usr/lib/" MULTIARCH,
#endif
#if defined(__i386__)
    "/lib32",
    "/usr/lib32", // where the i386 build's C library looks for its modules
#endif
};

// The name services' sockets, by the paths their clients connect to: nscd (the C
// library's own client), systemd-resolved (the resolve module) and avahi (the mdns
// modules).
constexpr const char* name_service_sockets[] = {
    "/var/run/nscd/socket",
    "/run/systemd/resolve/io.systemd.Resolve",
    "/var/run/avahi-daemon/socket",
};

constexpr std::uint16_t dns_port = 53;
// A UDP bind to port 0 is one to a port the kernel picks, as the first send or
// connect of an unbound socket makes.
constexpr std::uint16_t kernel_picked_port = 0;

bool entered_unix_confinement = false;

long create_ruleset(const ruleset_attributes* attributes, std::size_t size, std::uint32_t flags)
{
    return ::syscall(SYS_landlock_create_ruleset, attributes, size, flags);
}

long running_abi()
{
    return create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

landlock_rights rights_of_abi(long abi)
{
    landlock_rights r{0, 0, 0};
    for (const abi_rights& step : rights_by_abi) {
        if (step.abi > abi)
            break;
        r.fs |= step.adds.fs;
        r.net |= step.adds.net;
        r.scoped |= step.adds.scoped;
    }
    return r;
}

// The size of the attributes that this ABI reads: a field it does not know must not
// be passed, even as zero.
std::size_t attributes_size(long abi)
{
    if (abi >= 6)
        return sizeof(ruleset_attributes);
    return abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
}

// Access beneath path (a directory or a file). A path that can't be opened is one the
// process can't use either: no rule. Returns false with errno set when the kernel
// refuses the rule.
bool allow_beneath(int ruleset, const char* path, std::uint64_t access)
{
    const unique_fd where(::open(path, O_PATH | O_CLOEXEC));
    if (!where.valid())
        return true;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = where.get();
    return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

bool allow_port(int ruleset, std::uint64_t access, std::uint16_t port)
{
    const net_port_attributes rule{access, port};
    return ::syscall(SYS_landlock_add_rule, ruleset, rule_net_port, &rule, 0) == 0;
}

// Each rule only for a right that is handled: the kernel refuses any other.
bool add_lookup_rules(int ruleset, const landlock_rights& handled)
{
    for (const char* path : readable_paths)
        if (!allow_beneath(ruleset, path, right::fs_read_file))
            return false;
    if (handled.fs & right::fs_resolve_unix)
        for (const char* path : name_service_sockets)
            if (!allow_beneath(ruleset, path, right::fs_resolve_unix))
                return false;
    if ((handled.net & right::net_connect_tcp) &&
        !allow_port(ruleset, right::net_connect_tcp, dns_port))
        return false;
    if (handled.net & right::net_connect_send_udp)
        return allow_port(ruleset, right::net_connect_send_udp, dns_port) &&
               allow_port(ruleset, right::net_bind_udp, kernel_picked_port);
    return true;
}

bool add_proxy_rule(int ruleset, const landlock_rights& handled, std::uint16_t proxy_port)
{
    return !(handled.net & right::net_connect_tcp) ||
           allow_port(ruleset, right::net_connect_tcp, proxy_port);
}

bool add_rules(int ruleset, landlock_stage stage, const landlock_rights& handled,
               std::uint16_t proxy_port)
{
    switch (stage) {
    case landlock_stage::lookup:
        return add_lookup_rules(ruleset, handled);
    case landlock_stage::tunnel:
        return add_proxy_rule(ruleset, handled, proxy_port);
    }
    return false;
}

} // namespace

confinement_outcome enter_landlock(landlock_stage stage, std::uint16_t proxy_port)
{
    if (RUNNING_ON_VALGRIND)
        return confinement_outcome::left_out;
    const long abi = running_abi();
    if (abi < 1)
        return confinement_outcome::refused; // ENOSYS: none; EOPNOTSUPP: turned off
    const landlock_rights handled = rights_of_abi(abi);
    const ruleset_attributes attributes{handled.fs, handled.net, handled.scoped};
    const unique_fd ruleset(static_cast<int>(create_ruleset(&attributes, attributes_size(abi), 0)));
    if (!ruleset.valid())
        return confinement_outcome::failed;
    if (!add_rules(ruleset.get(), stage, handled, proxy_port))
        return confinement_outcome::failed;
    // Without privileges, a process confines itself only with no new privileges.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        return confinement_outcome::failed;
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) < 0)
        // E2BIG: the process already is in as many Landlock domains as may be stacked.
        return errno == E2BIG ? confinement_outcome::refused : confinement_outcome::failed;
    if (handled.fs & right::fs_resolve_unix)
        entered_unix_confinement = true;
    return confinement_outcome::entered;
}

bool landlock_confines_unix_connect()
{
    return entered_unix_confinement;
}

landlock_rights landlock_handled_rights()
{
    if (RUNNING_ON_VALGRIND)
        return {0, 0, 0};
    return rights_of_abi(running_abi());
}

#else

confinement_outcome enter_landlock(landlock_stage, std::uint16_t)
{
    return confinement_outcome::left_out;
}

bool landlock_confines_unix_connect()
{
    return false;
}

landlock_rights landlock_handled_rights()
{
    return {0, 0, 0};
}

#endif
