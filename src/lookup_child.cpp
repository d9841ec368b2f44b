// The lookup's process: what it gives up before it reads anything, and its one answer.

#include "lookup_answer.h"

#include "io.h"
#include "landlock.h"
#include "message.h"
#include "sandbox.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <netdb.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Where the answer goes: a fixed number, so that the filter can name it.
constexpr int answer_descriptor = 3;

// The id the lookup runs as when started as root: nobody's on Debian.
constexpr uid_t unprivileged_id = 65534;

// Standard input, output and error on /dev/null (no terminal to reach), the answer
// pipe at answer_descriptor, and nothing else.
bool keep_only_the_answer(int answer_fd)
{
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return false;
    for (int fd = 0; fd <= 2; ++fd)
        if (::dup2(null, fd) < 0)
            return false;
    if (::dup2(answer_fd, answer_descriptor) < 0)
        return false;
    close_descriptors_from(answer_descriptor + 1);
    return true;
}

// Started as root: another user's ids, and no group of root's. Where the ids can't be
// had (a user namespace without them) or capabilities stay all the same (a secure-bits
// setting), every capability goes. Quietly: the lookup runs either way.
void give_up_root()
{
    uid_t real, effective, saved;
    if (::getresuid(&real, &effective, &saved) == 0 &&
        (real == 0 || effective == 0 || saved == 0)) {
        if (::setgroups(0, nullptr) == 0)
            if (::setresgid(unprivileged_id, unprivileged_id, unprivileged_id) == 0)
                [[maybe_unused]]
                const int changed = ::setresuid(unprivileged_id, unprivileged_id, unprivileged_id);
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) < 0)
        return;
    if (data[0].effective | data[0].permitted | data[1].effective | data[1].permitted |
        data[0].inheritable | data[1].inheritable) {
        __user_cap_data_struct none[2]{};
        [[maybe_unused]] const long dropped = ::syscall(SYS_capset, &header, none);
    }
}

void send_answer(const proxy_address& answer)
{
    [[maybe_unused]] const bool sent = write_all(answer_descriptor, &answer, sizeof answer);
}

// From the filter's signal handler: one write, which the filter allows on the answer
// pipe, then the end.
void report_refused_call(std::uint32_t call, std::uint32_t arch)
{
    const proxy_address answer =
        lookup_answer::failed(proxy_address::outcome::refused_call, call, arch);
    [[maybe_unused]] const ssize_t sent = ::write(answer_descriptor, &answer, sizeof answer);
    _exit(failure_status);
}

[[noreturn]] void answer_and_end(const proxy_address& answer)
{
    send_answer(answer);
    _exit(0);
}

} // namespace

proxy_address resolve_here(const char* host)
{
    const hostent* hent = ::gethostbyname(host);
    // An entry of another size (IPv6 or mapped addresses) counts as no entry.
    if (hent && hent->h_addrtype == AF_INET && hent->h_length == 4 && hent->h_addr_list[0]) {
        in_addr address{};
        std::memcpy(&address, hent->h_addr_list[0], 4);
        return lookup_answer::found(address);
    }
    // A text that the lookup did not know may still be an address: the lookup reads
    // only digits and dots as one, while the dotted conversion also takes hexadecimal
    // parts ("0x7f.0.0.1") and stops at white space ("127.0.0.1 trailing").
    return dotted_address(host, hent ? HOST_NOT_FOUND : h_errno);
}

proxy_address dotted_address(const char* host, int lookup_error)
{
    in_addr address{};
    if (::inet_aton(host, &address))
        return lookup_answer::found(address);
    return lookup_answer::failed(proxy_address::outcome::not_found,
                                 static_cast<std::uint32_t>(lookup_error));
}

void run_lookup(const char* host, std::uint16_t port, int answer_fd, pid_t parent)
{
    if (!keep_only_the_answer(answer_fd))
        _exit(failure_status);
    give_up_root();
    // Gone with the main process: it can't outlive the lookup it was made for. After
    // the change of ids, which clears the setting.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || ::getppid() != parent)
        _exit(failure_status);
    if (enter_landlock(landlock_stage::lookup, port) == confinement_outcome::failed)
        answer_and_end(lookup_answer::failed(proxy_address::outcome::not_confined,
                                             static_cast<std::uint32_t>(errno)));
    switch (enter_lookup_sandbox(answer_descriptor, report_refused_call,
                                 landlock_confines_unix_connect())) {
    case confinement_outcome::failed:
        answer_and_end(lookup_answer::failed(proxy_address::outcome::not_filtered,
                                             static_cast<std::uint32_t>(errno)));
    case confinement_outcome::unbuildable:
        answer_and_end(lookup_answer::failed(proxy_address::outcome::unbuildable_filter, 0));
    case confinement_outcome::entered:
    case confinement_outcome::refused:
    case confinement_outcome::left_out:
        break;
    }
    answer_and_end(resolve_here(host));
}
