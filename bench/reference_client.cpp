// The benchmark's reference client: the least a tunnel client can do. It connects to
// the proxy (a dotted address, or a name that it looks up itself with gethostbyname),
// sends CONNECT, reads the reply's header up to its empty line (a byte at a time, so
// that nothing past it is taken), and then moves each direction with one blocking
// splice after another, a thread each, both standard pipes at
// /proc/sys/fs/pipe-max-size. At the end of standard input it shuts down its sending
// side; at the proxy's end it exits. Static and without a sandbox, it is also the floor
// that a tunnel's start-up is measured against.
//
//   reference_client PROXY PROXY_PORT HOST PORT

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "reference_client: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int proxy = -1;

void enlarge_pipe(int fd)
{
    FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r");
    int size = 0;
    if (f && std::fscanf(f, "%d", &size) == 1)
        ::fcntl(fd, F_SETPIPE_SZ, size); // a pipe that refuses stays as it is
    if (f)
        std::fclose(f);
}

void* upload(void*)
{
    for (;;) {
        const ssize_t n = ::splice(STDIN_FILENO, nullptr, proxy, nullptr, 1 << 30, SPLICE_F_MOVE);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        ::shutdown(proxy, SHUT_WR);
        return nullptr;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
        const hostent* host = ::gethostbyname(argv[1]);
        if (!host || host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list[0])
            return 2;
        std::memcpy(&address.sin_addr, host->h_addr_list[0], 4);
    }
    proxy = ::socket(AF_INET, SOCK_STREAM, 0);
    if (proxy < 0 || ::connect(proxy, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        die("connect");
    char request[600];
    const int length = std::snprintf(request, sizeof request, "CONNECT %s:%s HTTP/1.0\r\n\r\n",
                                     argv[3], argv[4]);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof request ||
        ::send(proxy, request, static_cast<std::size_t>(length), 0) != length)
        die("send");
    unsigned tail = 0; // the last four bytes of the header
    for (int read_count = 0; tail != 0x0d0a0d0a; ++read_count) {
        char c;
        if (read_count > 65536 || ::read(proxy, &c, 1) != 1)
            die("reply");
        tail = (tail << 8) | static_cast<unsigned char>(c);
    }
    enlarge_pipe(STDIN_FILENO);
    enlarge_pipe(STDOUT_FILENO);
    pthread_t up;
    if (pthread_create(&up, nullptr, upload, nullptr) != 0)
        die("pthread_create");
    for (;;) {
        const ssize_t n = ::splice(proxy, nullptr, STDOUT_FILENO, nullptr, 1 << 30, SPLICE_F_MOVE);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0 ? 0 : 1;
    }
}
