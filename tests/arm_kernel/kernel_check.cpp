// What only a real kernel shows about an executable, run inside the VMs of the
// cross-built architectures (tests/arm_kernel/vm.py) against a fake proxy of its own
// on 127.0.0.1: the filter in place during a tunnel (as root and as an unprivileged
// uid), a reset told from an orderly end (TCP_INFO), the width of the port
// conversion, memory per tunnel and the spread of load addresses. Each check prints one line for the host to read:
//
//   QVM ok NAME           QVM FAIL NAME: why           QVM figure NAME: text
//
//   kernel_check EXECUTABLE LONG_BITS [--random-load]
//
// LONG_BITS (64 or 32) is the width the executable converts the port in; with
// --random-load, its load address must vary between runs.

#include "probe_io.h"

#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody = 65534;
constexpr std::string_view ok_reply = "HTTP/1.0 200 OK\r\n\r\n";

// One named check: the first failure is kept, and finish() prints the result line.
class check {
public:
    explicit check(const char* name) : name_(name) {}
    bool expect(bool ok, const char* format, ...) __attribute__((format(printf, 3, 4)))
    {
        if (ok || !failure_.empty())
            return ok;
        va_list args;
        va_start(args, format);
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        failure_ = text;
        return false;
    }
    void finish() const
    {
        if (failure_.empty())
            std::printf("QVM ok %s\n", name_);
        else
            std::printf("QVM FAIL %s: %s\n", name_, failure_.c_str());
        std::fflush(stdout);
    }

private:
    const char* name_;
    std::string failure_;
};

void figure(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
void figure(const char* name, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("QVM figure %s: %s\n", name, text);
    std::fflush(stdout);
}

struct options {
    const char* exe;
    int long_bits;
    bool random_load;
};

// The executable started towards the proxy on port_text, as uid. The proxy by its name
// (the VM's hosts file has it), so that the name lookup's process and its filter run
// in the real kernel too.
bool start_run(check& c, const options& o, started_child& q, const std::string& port_text, uid_t uid)
{
    const char* argv[] = {o.exe, "localhost", port_text.c_str(), "d.example", "22", nullptr};
    return c.expect(q.start(argv, uid), "can't start %s: %s", o.exe, std::strerror(errno));
}

// The run's connection accepted on listener and its request read; false (c says why)
// when either did not happen, as when the run ended first.
bool take_request(check& c, started_child& q, int listener, unique_fd& connection)
{
    const int events[] = {listener, q.end_fd()};
    const int first = first_readable(events, 2);
    if (first == 1) {
        std::string err;
        int status = 0;
        read_to_end(q.err.get(), err);
        q.wait_end(status);
        return c.expect(false, "the run ended (wait status 0x%x) before it connected: %s", status,
                        printable(err).c_str());
    }
    if (first == 0)
        connection = accept_one(listener);
    if (!c.expect(connection.valid(), "no connection reached the proxy"))
        return false;
    std::string request;
    const bool whole = read_through(connection.get(), request, "\r\n\r\n");
    return c.expect(whole && request == "CONNECT d.example:22 HTTP/1.0\r\n\r\n", "request %s",
                    printable(request).c_str());
}

// Both of the above, towards listener's port.
bool open_request(check& c, const options& o, started_child& q, int listener,
                  unique_fd& connection, uid_t uid)
{
    return start_run(c, o, q, std::to_string(local_port(listener)), uid) &&
           take_request(c, q, listener, connection);
}

// The end of a run: what it wrote on both streams and its status.
bool ends_with(check& c, started_child& q, std::string_view out, std::string_view err, int code)
{
    std::string got_out, got_err;
    int status = 0;
    const bool ended = read_to_end(q.out.get(), got_out) && read_to_end(q.err.get(), got_err) &&
                       q.wait_end(status);
    return c.expect(ended, "the run did not end") &&
           c.expect(got_out == out, "standard output %s", printable(got_out).c_str()) &&
           c.expect(got_err == err, "standard error %s", printable(got_err).c_str()) &&
           c.expect(WIFEXITED(status) && WEXITSTATUS(status) == code, "wait status 0x%x", status);
}

void memory_figures(check& c, pid_t pid)
{
    const std::string rollup = file_text("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const long anonymous = std::atol(field_value(rollup, "Anonymous").c_str());
    figure("memory_per_tunnel", "Rss %s, Pss %s, Anonymous %s",
           field_value(rollup, "Rss").c_str(), field_value(rollup, "Pss").c_str(),
           field_value(rollup, "Anonymous").c_str());
    // As on x86: the relay's and the reply's static buffers cost only what data
    // reaches, counted in pages: 160 kB of 4 KiB pages, fewer of ppc64el's 64 KiB ones.
    const long page_kb = ::sysconf(_SC_PAGESIZE) / 1024;
    c.expect(anonymous > 0 && anonymous / page_kb < 40, "%ld kB of anonymous memory in %ld kB pages",
             anonymous, page_kb);
}

// A whole tunnel through the fake proxy: data both ways, the half-close, the proxy's
// orderly end; while it is open, the filter is in place in the process.
void tunnel(const options& o, const char* name, uid_t uid)
{
    check c(name);
    started_child q;
    unique_fd listener = listen_on(0), connection;
    if (!c.expect(listener.valid(), "listen: %s", std::strerror(errno)) ||
        !open_request(c, o, q, listener.get(), connection, uid))
        return c.finish();
    std::string got;
    if (!c.expect(write_text(connection.get(), std::string(ok_reply) + "hello"), "send failed") ||
        !c.expect(read_exact(q.out.get(), got, 5) && got == "hello", "first bytes %s",
                  printable(got).c_str()))
        return c.finish();
    const std::string status = file_text("/proc/" + std::to_string(q.pid()) + "/status");
    c.expect(field_value(status, "Seccomp") == "2", "Seccomp: %s",
             field_value(status, "Seccomp").c_str());
    c.expect(field_value(status, "NoNewPrivs") == "1", "NoNewPrivs: %s",
             field_value(status, "NoNewPrivs").c_str());
    // The tunnel's filter only: the name lookup had a process and a filter of its own.
    c.expect(field_value(status, "Seccomp_filters") == "1", "Seccomp_filters: %s",
             field_value(status, "Seccomp_filters").c_str());
    if (uid == 0)
        memory_figures(c, q.pid());

    got.clear();
    if (!c.expect(write_text(q.in.get(), "ping"), "write to standard input failed") ||
        !c.expect(read_exact(connection.get(), got, 4) && got == "ping", "upstream %s",
                  printable(got).c_str()))
        return c.finish();
    q.in.reset(); // the end of standard input becomes the proxy connection's half-close
    got.clear();
    if (!c.expect(read_to_end(connection.get(), got) && got.empty(), "no half-close, then %s",
                  printable(got).c_str()) ||
        !c.expect(write_text(connection.get(), "bye"), "send failed"))
        return c.finish();
    connection.reset();
    ends_with(c, q, "bye", "", 0);
    c.finish();
}

// A proxy that resets the connection mid-relay: a failure, told as the reset it is.
// (Under qemu-user TCP_INFO is too short to tell a reset from an orderly end.)
void reset_mid_relay(const options& o)
{
    check c("reset_mid_relay");
    started_child q;
    unique_fd listener = listen_on(0), connection;
    if (!c.expect(listener.valid(), "listen: %s", std::strerror(errno)) ||
        !open_request(c, o, q, listener.get(), connection, 0))
        return c.finish();
    q.in.reset();
    std::string first;
    // A reset discards what the client has not read yet: it comes once "partial" is out.
    if (c.expect(write_text(connection.get(), std::string(ok_reply) + "partial"), "send failed") &&
        c.expect(read_exact(q.out.get(), first, 7), "first bytes %s", printable(first).c_str())) {
        reset_connection(connection);
        ends_with(c, q, "", "Error reading from proxy: Connection reset by peer\n", 255);
    }
    c.finish();
}

// The port text as the C library's strtol would take it, in the width of `long`:
// beyond it the value saturates (LONG_MAX, whose low 16 bits are 65535).
void port_widths(const options& o)
{
    check c("port_width");
    unique_fd listener = listen_on(0), saturated = listen_on(65535);
    if (!c.expect(listener.valid() && saturated.valid(), "listen: %s", std::strerror(errno)))
        return c.finish();
    const unsigned long long port = local_port(listener.get());
    const bool wide = o.long_bits == 64;
    const struct {
        std::string text;
        bool to_saturated;
    } cases[] = {
        {std::to_string(port + (1ULL << 16)), false},
        {std::to_string(port + (1ULL << 32)), !wide},
        {"99999999999999999999", true}, // beyond 64 bits too
    };
    for (const auto& row : cases) {
        started_child q;
        if (!start_run(c, o, q, row.text, 0))
            break;
        const int listeners[] = {listener.get(), saturated.get(), q.end_fd()};
        const int reached = first_readable(listeners, 3);
        if (!c.expect(reached == (row.to_saturated ? 1 : 0), "%s reached %s", row.text.c_str(),
                      reached == 0 ? "the port" : reached == 1 ? "port 65535" : "no port"))
            break;
        unique_fd connection;
        if (!take_request(c, q, listeners[reached], connection))
            break;
        connection.reset(); // no reply: the run ends with a failure of its own
        int status = 0;
        c.expect(q.wait_end(status), "%s: the run did not end", row.text.c_str());
    }
    c.finish();
}

constexpr int load_runs = 32;

// The addresses one mapping had over the runs: how many differ, which bits vary.
struct address_spread {
    std::uint64_t first = 0, varying = 0;
    int distinct = 0;
    std::uint64_t seen[load_runs];

    void add(std::uint64_t a)
    {
        if (distinct == 0)
            first = a;
        varying |= a ^ first;
        for (int i = 0; i < distinct; ++i)
            if (seen[i] == a)
                return;
        if (distinct < load_runs)
            seen[distinct++] = a;
    }
    int bits() const { return __builtin_popcountll(varying); }
};

// The start of the first mapping in a /proc/PID/maps text whose line ends with what.
std::uint64_t mapping_start(const std::string& maps, std::string_view what)
{
    for (std::size_t at = 0; at < maps.size();) {
        std::size_t end = maps.find('\n', at);
        if (end == std::string::npos)
            end = maps.size();
        const std::string line = maps.substr(at, end - at);
        at = end + 1;
        if (line.size() >= what.size() &&
            line.compare(line.size() - what.size(), what.size(), what) == 0)
            return std::strtoull(line.c_str(), nullptr, 16);
    }
    return 0;
}

// Where the executable and its stack are mapped, over runs of their own.
void load_addresses(const options& o)
{
    constexpr int runs = load_runs;
    check c("load_address");
    unique_fd listener = listen_on(0);
    if (!c.expect(listener.valid(), "listen: %s", std::strerror(errno)))
        return c.finish();
    address_spread exe, stack;
    const char* name = std::strrchr(o.exe, '/');
    for (int i = 0; i < runs; ++i) {
        started_child q;
        unique_fd connection;
        if (!open_request(c, o, q, listener.get(), connection, 0))
            break;
        const std::string maps = file_text("/proc/" + std::to_string(q.pid()) + "/maps");
        exe.add(mapping_start(maps, name ? name : o.exe));
        stack.add(mapping_start(maps, "[stack]"));
    }
    std::string rnd_bits = file_text("/proc/sys/vm/mmap_rnd_bits");
    if (!rnd_bits.empty() && rnd_bits.back() == '\n')
        rnd_bits.pop_back();
    figure("load_address", "executable: %d distinct of %d runs, %d bits vary (first 0x%" PRIx64
           "); stack: %d distinct, %d bits vary; vm.mmap_rnd_bits %s",
           exe.distinct, runs, exe.bits(), exe.first, stack.distinct, stack.bits(), rnd_bits.c_str());
    c.expect(exe.first != 0, "the executable's mapping not found");
    if (o.random_load)
        c.expect(exe.distinct > runs / 2, "the executable loaded at %d addresses in %d runs",
                 exe.distinct, runs);
    c.finish();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--random-load") != 0)) {
        std::fprintf(stderr, "usage: kernel_check EXECUTABLE LONG_BITS [--random-load]\n");
        return 2;
    }
    const options o{argv[1], std::atoi(argv[2]), argc == 4};
    // A write to a run that has ended must fail here, not end this program.
    std::signal(SIGPIPE, SIG_IGN);
    tunnel(o, "tunnel_root", 0);
    tunnel(o, "tunnel_unprivileged", nobody);
    reset_mid_relay(o);
    port_widths(o);
    load_addresses(o);
    return 0;
}
