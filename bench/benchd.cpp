// Servers for the benchmark, on 127.0.0.1 only.
//
//   benchd proxy [PIPE_BYTES]
//                  a CONNECT proxy that moves bytes with splice(2) through 1 MiB pipes
//                  (PIPE_BYTES, when given; 0 leaves them as made, so that an unprivileged
//                  user's pipe budget is not spent by the proxy), one thread per
//                  direction, so that it is never the slow part. TCP_NODELAY on both of
//                  its sockets, so that small writes are never held by it.
//                  A request "CPU\r\n\r\n" instead of CONNECT is answered, once no tunnel is
//                  left (within 10 s), with the CPU nanoseconds that the threads of every
//                  tunnel ended so far have spent, as one line.
//   benchd run ARGV...
//                  runs ARGV as a child and writes its user and system CPU seconds, peak
//                  RSS (KiB), wait status and context switches (voluntary and not) as
//                  one line to descriptor 3. (The child is
//                  forked from this small process, so the peak RSS is the client's own,
//                  not that of whoever started the benchmark.)
//   benchd dest    the destination; the first byte a client sends picks what it does:
//                  'D' + 8-byte count: sends that many bytes, then closes
//                  'U' + 8-byte count: takes that many bytes, answers "K", closes
//                  'E': answers "E", closes
//                  'I': interactive; answers "A" to every whole 100-byte request, until
//                       the end
//                  'C': echoes every byte it reads at once, until the end
//                  'T' + 8-byte count: a burst of that many bytes for every 'b' it reads,
//                       "P" for every 'p', until the end
//                  'Q': answers, once no other session is left (within 10 s), with the
//                       CPU nanoseconds that the threads of every session ended so far have
//                       spent, as one line
//
// Each prints its port on standard output and then serves until it is ended.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int pipe_size = 1 << 20;
constexpr std::size_t send_block = 1 << 20;
constexpr std::size_t request_size = 100; // one interactive request
int proxy_pipe_size = pipe_size;          // what the proxy enlarges its pipes to; 0: not

// The CPU that the proxy's tunnels (the destination's sessions) spent, added as each
// one's threads end.
std::atomic<long long> tunnel_cpu_ns{0};
std::mutex tunnels_lock;
std::condition_variable tunnel_ended;
int live_tunnels = 0;

void add_own_cpu()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    tunnel_cpu_ns += static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void answer_cpu(int client)
{
    std::unique_lock<std::mutex> lock(tunnels_lock);
    tunnel_ended.wait_for(lock, std::chrono::seconds(10), [] { return live_tunnels == 0; });
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%lld\n", tunnel_cpu_ns.load());
    if (::send(client, line, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0)
        std::fprintf(stderr, "benchd: the CPU answer: %s\n", std::strerror(errno));
}

void die(const char* what)
{
    std::fprintf(stderr, "benchd: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// On 127.0.0.1, or on the address in BENCHD_ADDRESS (bench/wan.sh's namespaces only).
int listen_loopback()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char* address = std::getenv("BENCHD_ADDRESS");
    if (address && ::inet_pton(AF_INET, address, &addr.sin_addr) != 1)
        die("BENCHD_ADDRESS");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        die("bind");
    if (::listen(fd, 128) < 0)
        die("listen");
    socklen_t size = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) < 0)
        die("getsockname");
    std::printf("%u\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    return fd;
}

void no_delay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool write_all(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_exact(int fd, char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Moves bytes from one socket to another through a pipe of its own until the end of
// `from`, then passes the end on.
void pump(int from, int to)
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) {
        ::shutdown(to, SHUT_WR);
        return;
    }
    if (proxy_pipe_size > 0)
        ::fcntl(p[1], F_SETPIPE_SZ, proxy_pipe_size);
    for (;;) {
        ssize_t n = ::splice(from, nullptr, p[1], nullptr, pipe_size, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        while (n > 0) {
            const ssize_t m = ::splice(p[0], nullptr, to, nullptr, static_cast<std::size_t>(n),
                                       SPLICE_F_MOVE);
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0)
                goto out;
            n -= m;
        }
    }
out:
    ::shutdown(to, SHUT_WR);
    ::close(p[0]);
    ::close(p[1]);
}

int connect_loopback(unsigned port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    no_delay(fd);
    return fd;
}

// One tunnel: reads the CONNECT request, connects to a loopback port, answers, relays.
void serve_tunnel(int client)
{
    no_delay(client);
    char head[8192];
    std::size_t got = 0;
    std::size_t header_end = 0;
    while (header_end == 0 && got < sizeof head) {
        const ssize_t n = ::read(client, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(client);
            return;
        }
        got += static_cast<std::size_t>(n);
        const std::string_view text(head, got);
        const std::size_t end = text.find("\r\n\r\n");
        if (end != std::string_view::npos)
            header_end = end + 4;
    }
    const std::string_view text(head, header_end);
    if (text == "CPU\r\n\r\n") {
        answer_cpu(client);
        ::close(client);
        return;
    }
    unsigned port = 0;
    int dest = -1;
    if (text.substr(0, 8) == "CONNECT ") {
        const std::size_t colon = text.find(':');
        const std::string_view host = text.substr(8, colon == text.npos ? 0 : colon - 8);
        if (colon != text.npos && (host == "127.0.0.1" || host == "localhost"))
            port = static_cast<unsigned>(std::atoi(head + colon + 1));
        if (port > 0 && port < 65536)
            dest = connect_loopback(port);
    }
    if (dest < 0) {
        const char refusal[] = "HTTP/1.0 502 Bad Gateway\r\n\r\n";
        write_all(client, refusal, sizeof refusal - 1);
        ::close(client);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(tunnels_lock);
        ++live_tunnels;
    }
    const char accepted[] = "HTTP/1.0 200 Connection established\r\n\r\n";
    if (write_all(client, accepted, sizeof accepted - 1) &&
        write_all(dest, head + header_end, got - header_end)) {
        std::thread up([client, dest] {
            pump(client, dest);
            add_own_cpu();
        });
        pump(dest, client);
        up.join();
    }
    ::close(dest);
    ::close(client);
    add_own_cpu();
    std::lock_guard<std::mutex> lock(tunnels_lock);
    --live_tunnels;
    tunnel_ended.notify_all();
}

uint64_t count_of(const char* bytes)
{
    uint64_t n;
    std::memcpy(&n, bytes, sizeof n);
    return n;
}

void send_count(int fd, uint64_t count)
{
    static char block[send_block]; // the same bytes every time; their value is no matter
    while (count > 0) {
        const std::size_t n = count < send_block ? static_cast<std::size_t>(count) : send_block;
        if (!write_all(fd, block, n))
            return;
        count -= n;
    }
}

void take_count(int fd, uint64_t count)
{
    int p[2];
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::pipe2(p, O_CLOEXEC) < 0)
        return;
    ::fcntl(p[1], F_SETPIPE_SZ, pipe_size);
    while (count > 0) {
        const std::size_t want = count < pipe_size ? static_cast<std::size_t>(count) : pipe_size;
        ssize_t n = ::splice(fd, nullptr, p[1], nullptr, want, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        count -= static_cast<uint64_t>(n);
        while (n > 0) {
            const ssize_t m = ::splice(p[0], nullptr, null, nullptr, static_cast<std::size_t>(n),
                                       SPLICE_F_MOVE);
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0)
                break;
            n -= m;
        }
    }
    ::close(p[0]);
    ::close(p[1]);
    ::close(null);
    if (count == 0)
        write_all(fd, "K", 1);
}

// Answers one byte to each whole request, as a request/response protocol does.
void answer_requests(int fd)
{
    char request[request_size];
    while (read_exact(fd, request, sizeof request))
        if (!write_all(fd, "A", 1))
            return;
}

void echo(int fd)
{
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !write_all(fd, chunk, static_cast<std::size_t>(n)))
            return;
    }
}

// Bursts and a small answer after each, on the client's word: 'b' asks for a burst of
// `burst` bytes, 'p' for the one byte "P".
void bursts_then_answers(int fd, uint64_t burst)
{
    char c;
    while (read_exact(fd, &c, 1)) {
        if (c == 'b')
            send_count(fd, burst);
        else if (c != 'p' || !write_all(fd, "P", 1))
            return;
    }
}

// One session of the destination. Its thread's CPU is added up as the proxy's
// tunnels' is, so that the benchmark can tell when the sender is the slow part.
void serve_dest(int fd)
{
    no_delay(fd);
    char head[9];
    if (!read_exact(fd, head, 1)) {
        ::close(fd);
        return;
    }
    if (head[0] == 'Q') {
        answer_cpu(fd);
        ::close(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(tunnels_lock);
        ++live_tunnels;
    }
    {
        if (head[0] == 'E')
            write_all(fd, "E", 1);
        else if (head[0] == 'I')
            answer_requests(fd);
        else if (head[0] == 'C')
            echo(fd);
        else if (head[0] == 'D' && read_exact(fd, head + 1, 8))
            send_count(fd, count_of(head + 1));
        else if (head[0] == 'U' && read_exact(fd, head + 1, 8))
            take_count(fd, count_of(head + 1));
        else if (head[0] == 'T' && read_exact(fd, head + 1, 8))
            bursts_then_answers(fd, count_of(head + 1));
    }
    ::close(fd);
    add_own_cpu();
    std::lock_guard<std::mutex> lock(tunnels_lock);
    --live_tunnels;
    tunnel_ended.notify_all();
}

[[noreturn]] void serve(void (*handler)(int))
{
    const int listener = listen_loopback();
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            die("accept");
        }
        std::thread(handler, fd).detach();
    }
}

int run_child(char** argv)
{
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        ::execvp(argv[0], argv);
        std::fprintf(stderr, "benchd: %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            die("wait4");
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%ld.%06ld %ld.%06ld %ld %d %ld\n",
                                static_cast<long>(usage.ru_utime.tv_sec),
                                static_cast<long>(usage.ru_utime.tv_usec),
                                static_cast<long>(usage.ru_stime.tv_sec),
                                static_cast<long>(usage.ru_stime.tv_usec), usage.ru_maxrss, status,
                                usage.ru_nvcsw + usage.ru_nivcsw);
    if (::write(3, line, static_cast<std::size_t>(n)) != n)
        die("write");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view mode = argc >= 2 ? argv[1] : "";
    if (mode == "run" && argc >= 3)
        return run_child(argv + 2);
    if (mode == "proxy") {
        if (argc >= 3)
            proxy_pipe_size = std::atoi(argv[2]);
        serve(serve_tunnel);
    }
    if (mode == "dest")
        serve(serve_dest);
    std::fprintf(stderr, "usage: benchd proxy [PIPE_BYTES]|dest|run ARGV...\n");
    return 2;
}
