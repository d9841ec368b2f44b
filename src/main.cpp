// quorvel: a tunnel to a host and port through an HTTP proxy's CONNECT method.

#include "base64.h"
#include "connect.h"
#include "credentials.h"
#include "port.h"
#include "request.h"
#include "tunnel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

namespace {

constexpr const char* version = QUORVEL_VERSION;

void usage()
{
    std::printf("quorvel %s (quorvel@example.org)\n\n", version);
    std::printf("usage: quorvel <proxyhost> <proxyport> <desthost> <destport> [authfile]\n");
}

// A standard descriptor closed at start would be taken by the proxy connection, and
// tunnel data or messages would go to the proxy. Such a descriptor gets /dev/null,
// opened for reading: a closed standard input reads as empty, and a write to a closed
// standard output fails with a message instead of reaching the proxy.
void hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int null = ::open("/dev/null", O_RDONLY);
        if (null != fd)
            std::exit(255); // nothing sane is left to report with
    }
}

int fail_line(const char* message)
{
    std::fprintf(stderr, "%s\n", message);
    return 255;
}

} // namespace

int main(int argc, char** argv)
{
    hold_standard_descriptors();
    if (argc != 5 && argc != 6) {
        usage();
        return 255;
    }
    const char* host = argv[1];
    const long port = port_text_value(argv[2]);
    const char* desthost = argv[3];
    const char* destport = argv[4];

    auth_word_scanner auth_word;
    const char* up = obtain_credentials(argc == 6 ? argv[5] : nullptr, auth_word);
    malloc_text encoded;
    if (up) {
        encoded = base64_encode(up);
        if (!encoded)
            return fail_line("Out of memory encoding the credentials");
    }

    request_text request;
    switch (compose_request(desthost, destport, encoded.get(), request)) {
    case compose_result::ok:
        break;
    case compose_result::unsafe_destination:
        return fail_line("Destination host or port contains a space or control character");
    case compose_result::too_long:
        return fail_line("Request too long");
    }

    const char* error = "";
    const unique_fd proxy = sock_connect(host, port, &error);
    if (!proxy.valid()) {
        std::fprintf(stderr, "Couldn't establish connection to proxy: %s\n", error);
        return 255;
    }
    return run_tunnel(proxy.get(), request, desthost);
}
