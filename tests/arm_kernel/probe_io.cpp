/*
 * Runs an executable behind three pipes and does time-limited I/O on it and on loopback sockets.
 * The waits and reads turn wait_ms into one deadline on the monotonic clock, and their loops spend
 * only what is left of it, so a peer that trickles bytes can't stretch the bound. started_child
 * forks, keeps the parent's pipe ends and a pidfd, and polls that pidfd before it reaps. The
 * helpers at the end pick fields out of text and escape bytes for output.
 */
#include "probe_io.h"

#include "io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long long now_ms()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // 2 s and 345678901 ns give 2345; the fraction of a millisecond is dropped.
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for events on fd until deadline (now_ms() time); EINTR waits again.
bool wait_for(int fd, short events, long long deadline)
{
    for (;;) {
        // Taken anew on each pass, so a wait that ended with nothing ready goes on with the time
        // left, not with a full bound.
        const long long left = deadline - now_ms();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = wait_until(&p, 1, static_cast<int>(left));
        if (n > 0)
            return true;
        if (n < 0)
            return false;
    }
}

// Reads once from fd, waiting until deadline; returns read(2)'s result, -1 on a time-out.
ssize_t read_before(int fd, char* buf, std::size_t size, long long deadline)
{
    if (!wait_for(fd, POLLIN, deadline))
        return -1;
    return read_some(fd, buf, size);
}

[[noreturn]] void exec_child(const char* const* argv, uid_t uid, int in, int out, int err)
{
    // Ignored signals stay ignored across exec: the executable gets SIGPIPE's default.
    std::signal(SIGPIPE, SIG_DFL);
    // The copies dup2 makes don't inherit close-on-exec, so they outlive the exec while the
    // O_CLOEXEC pipe ends close there.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
        _exit(126);
    // The user ID goes last: once it is dropped, the process may no longer change its groups.
    if (uid != 0 && (::setgroups(0, nullptr) < 0 || ::setgid(uid) < 0 || ::setuid(uid) < 0))
        _exit(126);
    ::execv(argv[0], const_cast<char* const*>(argv));
    // 127 tells a failed exec from the 126 of a failed set-up. _exit, unlike exit, leaves alone
    // the stdio buffers and exit handlers that fork copied from the parent.
    _exit(127);
}

} // namespace

started_child::~started_child()
{
    // pid_ is positive only from the fork until wait_end has reaped the child. An unreaped child
    // keeps its PID, so the signal can't hit another process.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

bool started_child::start(const char* const* argv, uid_t uid)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) < 0)
        return false;
    unique_fd in_read(in_pipe[0]), in_write(in_pipe[1]);
    if (::pipe2(out_pipe, O_CLOEXEC) < 0)
        return false;
    unique_fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) < 0)
        return false;
    unique_fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0)
        exec_child(argv, uid, in_read.get(), out_write.get(), err_write.get());
    // Set before the pidfd is opened: if that fails, start returns false, but the destructor still
    // kills and reaps the child.
    pid_ = pid;
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    in = std::move(in_write);
    out = std::move(out_read);
    err = std::move(err_read);
    // The child's ends close in this process on return. A write end left open here would keep out
    // and err from ever reaching their end.
    return pidfd_.valid();
}

bool started_child::wait_end(int& status)
{
    if (pid_ <= 0 || !wait_for(pidfd_.get(), POLLIN, now_ms() + wait_ms))
        return false;
    if (::waitpid(pid_, &status, 0) != pid_)
        return false;
    // The PID may be reused from now on, so the destructor must not signal it.
    pid_ = -1;
    return true;
}

bool wait_readable(int fd)
{
    return wait_for(fd, POLLIN, now_ms() + wait_ms);
}

// Takes at most four descriptors and gives -1 for more. When several are ready, the lowest index
// wins, and a hang-up or error counts as ready too.
int first_readable(const int* fds, int count)
{
    pollfd set[4];
    if (count > 4)
        return -1;
    for (int i = 0; i < count; ++i)
        set[i] = pollfd{fds[i], POLLIN, 0};
    const long long deadline = now_ms() + wait_ms;
    for (long long left = wait_ms; left > 0; left = deadline - now_ms()) {
        const int n = wait_until(set, static_cast<nfds_t>(count), static_cast<int>(left));
        if (n < 0)
            return -1;
        for (int i = 0; i < count; ++i)
            if (set[i].revents)
                return i;
    }
    return -1;
}

bool read_exact(int fd, std::string& got, std::size_t size)
{
    const long long deadline = now_ms() + wait_ms;
    char buf[4096];
    while (size > 0) {
        // Never asks for more than is missing, so later bytes stay in fd for the next reader: a
        // size of 5000 asks for 4096 first, then for what remains. After a failure got keeps what
        // had arrived.
        const ssize_t n = read_before(fd, buf, size < sizeof buf ? size : sizeof buf, deadline);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<std::size_t>(n));
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_to_end(int fd, std::string& got)
{
    const long long deadline = now_ms() + wait_ms;
    char buf[4096];
    for (;;) {
        const ssize_t n = read_before(fd, buf, sizeof buf, deadline);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

bool read_through(int fd, std::string& got, std::string_view mark)
{
    const long long deadline = now_ms() + wait_ms;
    // Tested before the first read: a got that already ends with mark returns true without
    // touching fd. Single-byte reads leave everything after mark unread.
    while (got.size() < mark.size() || got.compare(got.size() - mark.size(), mark.size(), mark) != 0) {
        char c;
        if (read_before(fd, &c, 1, deadline) != 1 || got.size() > 65536)
            return false;
        got.push_back(c);
    }
    return true;
}

bool write_text(int fd, std::string_view text)
{
    return write_all(fd, text.data(), text.size());
}

unique_fd listen_on(std::uint16_t port)
{
    unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_REUSEADDR has to be set before bind, where it lets a port be taken again while old
    // connections linger in TIME_WAIT.
    if (!s.valid() || ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(s.get(), 8) < 0)
        return unique_fd();
    return s;
}

std::uint16_t local_port(int socket)
{
    sockaddr_in a{};
    socklen_t size = sizeof a;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&a), &size) < 0)
        return 0;
    return ntohs(a.sin_port);
}

unique_fd accept_one(int listener)
{
    if (!wait_readable(listener))
        return unique_fd();
    return unique_fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

void reset_connection(unique_fd& connection)
{
    // Lingering for zero seconds makes close drop unsent data and send the reset.
    const linger abort_on_close{1, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    connection.reset();
}

std::string file_text(const std::string& path)
{
    std::string text;
    unique_fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A read that fails part way gives an empty text, not a truncated one.
    if (f.valid() && !read_to_end(f.get(), text))
        text.clear();
    return text;
}

std::string field_value(std::string_view text, std::string_view name)
{
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // The colon must follow the name directly, so "Uid" doesn't match "Uids:". The first match
        // wins: "Uid:\t0\t0" gives "0\t0".
        if (line.size() > name.size() && line.substr(0, name.size()) == name &&
            line[name.size()] == ':') {
            line.remove_prefix(name.size() + 1);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            return std::string(line);
        }
    }
    return std::string();
}

std::string printable(std::string_view text)
{
    std::string shown;
    for (unsigned char c : text) {
        // The backslash is escaped as well (\x5c), so a \x in the result always starts an escape.
        // The unsigned c keeps 0xff at two digits.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return shown;
}
