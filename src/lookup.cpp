#include "lookup.h"

#include "credentials.h"
#include "fd.h"
#include "io.h"
#include "lookup_answer.h"
#include "under_valgrind.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Digits and dots, not ending in a dot: a text that the lookup answers by itself, as
// the dotted conversion does.
bool is_numeric_address_text(const char* text)
{
    if (!*text)
        return false;
    const char* p = text;
    for (; *p; ++p)
        if (!(*p == '.' || (*p >= '0' && *p <= '9')))
            return false;
    return p[-1] != '.';
}

// The whole answer, or none when the child ended (or failed) before sending it.
proxy_address read_answer(int fd)
{
    proxy_address answer = lookup_answer::failed(proxy_address::outcome::no_answer, 0);
    char* const into = reinterpret_cast<char*>(&answer);
    std::size_t have = 0;
    while (have < sizeof answer) {
        const ssize_t n = read_some(fd, into + have, sizeof answer - have);
        if (n <= 0)
            return lookup_answer::failed(proxy_address::outcome::no_answer, n < 0 ? errno : 0);
        have += static_cast<std::size_t>(n);
    }
    return answer;
}

// How long a child that has answered may take to end before it is ended.
constexpr int end_wait_ms = 5000;

} // namespace

const char* proxy_address::error_text() const
{
    switch (what_) {
    case outcome::found:
        return "";
    case outcome::not_found:
        return ::hstrerror(static_cast<int>(detail_));
    case outcome::no_answer:
        if (detail_ == 0)
            return "the name lookup ended without an answer";
        break;
    case outcome::unbuildable_filter:
    case outcome::not_confined:
    case outcome::not_filtered:
    case outcome::refused_call:
        break;
    }
    return std::strerror(static_cast<int>(detail_));
}

// Once its answer is in, nothing the child does is needed: it is ended by its id at once,
// while it can't have been reaped (so the id is still its own) and before Landlock's
// signal scope holds this process, and from then on the kernel reaps it when its end
// comes (SA_NOCLDWAIT), so that neither waits for the other; one that ended before that
// is reaped here. Neither call can fail here in a way that matters: a child not ended
// ends by itself right after its answer, and one not reaped by the kernel stays a zombie
// until this process ends. Under valgrind the child's report is written as it ends: it
// is left to end by itself, and end() waits for that.
void answered_lookup::let_go()
{
    if (RUNNING_ON_VALGRIND)
        return;
    [[maybe_unused]] const int killed = ::kill(pid_, SIGKILL);
    struct sigaction reaped_by_the_kernel {};
    reaped_by_the_kernel.sa_handler = SIG_DFL;
    reaped_by_the_kernel.sa_flags = SA_NOCLDWAIT;
    [[maybe_unused]] const int set = ::sigaction(SIGCHLD, &reaped_by_the_kernel, nullptr);
    while (::waitpid(pid_, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    ::close(answer_fd_);
    pid_ = answer_fd_ = -1;
}

// Under valgrind only (let_go has done the rest): the child ends by itself right after
// its answer, which the end of its pipe tells; then it is reaped. One that does not end
// is ended by its id where that is still allowed (not once Landlock's signal scope holds
// this process, when it ends with it instead: its death signal), and reaped if gone.
void answered_lookup::end()
{
    if (pid_ < 0)
        return;
    char more;
    pollfd closed{answer_fd_, POLLIN, 0};
    const bool ended =
        wait_until(&closed, 1, end_wait_ms) == 1 && read_some(answer_fd_, &more, 1) == 0;
    if (!ended)
        ::kill(pid_, SIGKILL);
    for (int tries = 0; tries < 100; ++tries)
        if (::waitpid(pid_, nullptr, ended ? 0 : WNOHANG) >= 0 || errno != EINTR)
            break;
    ::close(answer_fd_);
    pid_ = answer_fd_ = -1;
}

answered_lookup::~answered_lookup()
{
    if (RUNNING_ON_VALGRIND)
        end();
    else if (answer_fd_ >= 0)
        ::close(answer_fd_);
}

proxy_address look_up_proxy(const char* host, std::uint16_t port, held_credentials& credentials,
                            answered_lookup& owner)
{
    // Spares the lookup's reading of the resolver configuration, and its process.
    if (is_numeric_address_text(host))
        return dotted_address(host, HOST_NOT_FOUND);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0)
        return lookup_answer::failed(proxy_address::outcome::no_answer,
                                     static_cast<std::uint32_t>(errno));
    unique_fd answer(ends[0]);
    unique_fd child_end(ends[1]);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        return lookup_answer::failed(proxy_address::outcome::no_answer,
                                     static_cast<std::uint32_t>(errno));
    if (child == 0) {
        credentials.wipe();
        run_lookup(host, port, child_end.release(), parent);
    }
    child_end.reset();
    const proxy_address address = read_answer(answer.get());
    owner.pid_ = child;
    owner.answer_fd_ = answer.release();
    owner.let_go();
    return address;
}
