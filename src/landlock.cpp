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

// --- what the build's kernel headers (Linux 6.1, Landlock ABI 2) lack ---------------
// Rights, rule types and attribute layouts of later ABIs, as the kernel defines them.
constexpr std::uint64_t fs_truncate = 1ULL << 14;          // ABI 3
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15;         // ABI 5
constexpr std::uint64_t net_bind_tcp = 1ULL << 0;          // ABI 4
constexpr std::uint64_t net_connect_tcp = 1ULL << 1;       // ABI 4
constexpr std::uint64_t scope_abstract_unix = 1ULL << 0;   // ABI 6
constexpr std::uint64_t scope_signal = 1ULL << 1;          // ABI 6
constexpr int rule_net_port = 2;                           // LANDLOCK_RULE_NET_PORT

// struct landlock_ruleset_attr: ABI 1 has the first field, 4 the second, 6 the third.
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

// Every file right of ABI 1: execute, write, read, read a directory, remove and make
// anything.
constexpr std::uint64_t fs_rights_abi1 = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;

#if defined(__x86_64__)
#define MULTIARCH "x86_64-linux-gnu"
#elif defined(__i386__)
#define MULTIARCH "i386-linux-gnu"
#elif defined(__aarch64__)
#define MULTIARCH "aarch64-linux-gnu"
#elif defined(__arm__)
#define MULTIARCH "arm-linux-gnueabihf"
#endif

// What name lookup reads, measured with strace over every hosts: source: the
// configuration, the loader's cache of library paths, and the directories where the
// name-service modules of this architecture and the libraries they need are.
constexpr const char* readable_paths[] = {
    "/etc/nsswitch.conf", "/etc/hosts", "/etc/host.conf", "/etc/resolv.conf",
    "/etc/ld.so.cache", "/etc/mdns.allow",
#if defined(MULTIARCH)
    "/lib/" MULTIARCH, "/usr/lib/" MULTIARCH,
#endif
};

constexpr std::uint16_t dns_port = 53;

long create_ruleset(const ruleset_attributes* attributes, std::size_t size, std::uint32_t flags)
{
    return ::syscall(SYS_landlock_create_ruleset, attributes, size, flags);
}

// The rights the kernel's ABI knows, and the size of the attributes it reads.
struct ruleset_for_abi {
    ruleset_attributes handled;
    std::size_t size;
};

ruleset_for_abi handled_rights(long abi)
{
    ruleset_for_abi r{{fs_rights_abi1, 0, 0}, sizeof(std::uint64_t)};
    if (abi >= 2)
        r.handled.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        r.handled.handled_access_fs |= fs_truncate;
    if (abi >= 4) {
        r.handled.handled_access_net = net_bind_tcp | net_connect_tcp;
        r.size = 2 * sizeof(std::uint64_t);
    }
    if (abi >= 5)
        r.handled.handled_access_fs |= fs_ioctl_dev;
    if (abi >= 6) {
        r.handled.scoped = scope_abstract_unix | scope_signal;
        r.size = sizeof(ruleset_attributes);
    }
    return r;
}

// Reading files at path, or beneath it. A path that can't be opened is one that
// name lookup can't read either: no rule. Returns false with errno set when the
// kernel refuses the rule.
bool allow_reading(int ruleset, const char* path)
{
    const unique_fd where(::open(path, O_PATH | O_CLOEXEC));
    if (!where.valid())
        return true;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
    rule.parent_fd = where.get();
    return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

bool allow_connecting(int ruleset, std::uint16_t port)
{
    const net_port_attributes rule{net_connect_tcp, port};
    return ::syscall(SYS_landlock_add_rule, ruleset, rule_net_port, &rule, 0) == 0;
}

bool add_rules(int ruleset, const ruleset_attributes& handled, std::uint16_t proxy_port)
{
    for (const char* path : readable_paths)
        if (!allow_reading(ruleset, path))
            return false;
    if (!handled.handled_access_net)
        return true;
    return allow_connecting(ruleset, proxy_port) &&
           (proxy_port == dns_port || allow_connecting(ruleset, dns_port));
}

} // namespace

confinement_outcome enter_landlock(std::uint16_t proxy_port)
{
    if (RUNNING_ON_VALGRIND)
        return confinement_outcome::left_out;
    const long abi = create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return confinement_outcome::refused; // ENOSYS: none; EOPNOTSUPP: turned off
    const ruleset_for_abi rights = handled_rights(abi);
    const unique_fd ruleset(static_cast<int>(create_ruleset(&rights.handled, rights.size, 0)));
    if (!ruleset.valid())
        return confinement_outcome::failed;
    if (!add_rules(ruleset.get(), rights.handled, proxy_port))
        return confinement_outcome::failed;
    // Without privileges, a process confines itself only with no new privileges.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        return confinement_outcome::failed;
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) < 0)
        // E2BIG: the process already is in as many Landlock domains as may be stacked.
        return errno == E2BIG ? confinement_outcome::refused : confinement_outcome::failed;
    return confinement_outcome::entered;
}

#else

confinement_outcome enter_landlock(std::uint16_t)
{
    return confinement_outcome::left_out;
}

#endif
