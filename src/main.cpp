// quorvel: a tunnel to a host and port through an HTTP proxy's CONNECT method.

#include "base64.h"
#include "connect.h"
#include "credentials.h"
#include "landlock.h"
#include "lookup.h"
#include "message.h"
#include "personality.h"
#include "port.h"
#include "process_privacy.h"
#include "request.h"
#include "sandbox.h"
#include "secret.h"
#include "tunnel.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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
// Returns false when that fails; nothing sane is left to report with then.
bool hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (::open("/dev/null", O_RDONLY) != fd)
            return false;
    }
    return true;
}

// The Base64 encoding of word, or no text when word is null or memory can't be had.
wiping_text encode_credentials(const char* word)
{
    if (!word)
        return wiping_text(nullptr, 0);
    return wiping_text(base64_encode(word).release(), base64_length(std::strlen(word)));
}

// 0 when the program goes on after a stage of the sandbox (entered, or refused by the
// kernel, or left out); else the status, after the line that says why.
int sandbox_failure(confinement_outcome outcome)
{
    if (outcome == confinement_outcome::unbuildable)
        return report_failure("Couldn't build the sandbox's filter from its table");
    if (outcome == confinement_outcome::failed)
        return report_failure("Couldn't enter the sandbox: %s", std::strerror(errno));
    return 0;
}

// The lookup's own failures, which end the program where the filter they come from
// stood before the connect: 0 when there is none.
int report_lookup_failure(const proxy_address& address)
{
    switch (address.what()) {
    case proxy_address::outcome::not_filtered:
        return report_failure("Couldn't enter the sandbox: %s", address.error_text());
    case proxy_address::outcome::unbuildable_filter:
        return report_failure("Couldn't build the sandbox's filter from its table");
    case proxy_address::outcome::refused_call: {
        std::uint32_t call = address.refused_call_number();
        const char* abi = refused_call_abi(address.refused_call_arch(), call);
        return report_failure("Sandbox refused system call %u (%s); the tunnel is closed", call,
                              abi);
    }
    case proxy_address::outcome::found:
    case proxy_address::outcome::not_found:
    case proxy_address::outcome::not_confined:
    case proxy_address::outcome::no_answer:
        break;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!hold_standard_descriptors())
        return failure_status;
    close_inherited_descriptors();
    // Before anything that needs the environment whole or refuses a new program.
    if (!drop_read_implies_exec(argv))
        return report_failure("Couldn't clear the read-implies-exec personality: %s",
                              std::strerror(errno));
    // The credentials are in memory from here until the request is sent.
    if (!make_process_private())
        return report_failure("Couldn't keep the process private: %s", std::strerror(errno));
    held_credentials credentials;
    take_environment_credentials(credentials.environment());
    if (argc != 5 && argc != 6) {
        usage();
        return failure_status;
    }
    const char* host = argv[1];
    const std::uint16_t port = port_number(port_text_value(argv[2]));
    const char* desthost = argv[3];
    const char* destport = argv[4];
    if (const int status = credentials.obtain(argc == 6 ? argv[5] : nullptr))
        return status;

    // Each step from here takes what the one before it handed back: the request needs
    // the lookup's answer, the connect the answer, the tunnel's filter the connection.
    // The lookup runs in a process of its own that holds none of the credentials.
    answered_lookup lookup;
    const proxy_address address = look_up_proxy(host, port, credentials, lookup);
    if (address.what() == proxy_address::outcome::not_confined)
        return report_failure("Couldn't confine the name lookup: %s", address.error_text());
    // From here on no file is opened, and TCP goes only to the proxy's port (landlock.h).
    if (enter_landlock(landlock_stage::tunnel, port) == confinement_outcome::failed)
        return report_failure("Couldn't confine the name lookup: %s", std::strerror(errno));

    // The secrets are wiped as soon as the next step has taken them: the auth word (or
    // QUORVEL_AUTH's copy) once encoded, the encoding once in the request, the request
    // once sent.
    const char* const word = credentials.word(address);
    wiping_text encoded = encode_credentials(word);
    credentials.wipe();
    if (word && !encoded)
        return report_failure("Out of memory encoding the credentials");
    wiping<request_text> request;
    const compose_result composed =
        compose_request(desthost, destport, encoded.get(), request.get());
    encoded.wipe();
    switch (composed) {
    case compose_result::ok:
        break;
    case compose_result::unsafe_destination:
        return report_failure("Destination host or port contains a space or control character");
    case compose_result::too_long:
        return report_failure("Request too long");
    }

    if (const int status = report_lookup_failure(address))
        return status;
    const char* error = "";
    const connected_proxy proxy = sock_connect(address, port, &error);
    if (proxy.get() < 0)
        return report_failure("Couldn't establish connection to proxy: %s", error);
    // From here on the process only moves bytes between the descriptors it has, from
    // before the first byte of the request.
    lookup.end();
    confined_tunnel tunnel = confine_tunnel(proxy);
    if (const int status = sandbox_failure(tunnel.outcome()))
        return status;
    return run_tunnel(std::move(tunnel), request, desthost);
}
