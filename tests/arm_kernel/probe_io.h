// Bounded waits for the checks that run inside the ARM VMs (kernel_check.cpp): a
// started executable with its standard streams as pipes, a loopback listener, and
// reads that give up after wait_ms. Nothing here waits for time: every wait is for an
// event, and the bound only turns a hang into a failure.
#pragma once

#include "fd.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

// Generous: the VMs are emulated, on a machine others share.
constexpr int wait_ms = 60000;

// An executable started with pipes for standard input, output and error. The
// destructor kills it (by its PID) if it is still running, and reaps it.
class started_child {
public:
    started_child() = default;
    started_child(const started_child&) = delete;
    started_child& operator=(const started_child&) = delete;
    ~started_child();

    // Starts argv[0] with argv; as uid (its group the same number, no others) unless
    // uid is 0. False with errno set when it can't be started.
    bool start(const char* const* argv, uid_t uid);
    // Waits (bounded) for the end and gives the wait status; false on a time-out.
    bool wait_end(int& status);
    pid_t pid() const { return pid_; }
    // Readable once the run has ended (a pidfd).
    int end_fd() const { return pidfd_.get(); }

    unique_fd in, out, err;

private:
    pid_t pid_ = -1;
    unique_fd pidfd_;
};

// Waits (bounded) until fd is readable; false on a time-out or a failed wait.
bool wait_readable(int fd);
// Waits (bounded) until one of fds is readable; its index, or -1 on a time-out.
int first_readable(const int* fds, int count);
// Appends exactly size bytes read from fd to got; false on an early end or time-out.
bool read_exact(int fd, std::string& got, std::size_t size);
// Appends what fd gives until its end; false on a time-out or a failed read.
bool read_to_end(int fd, std::string& got);
// Appends bytes read one at a time until got ends with mark; false otherwise.
bool read_through(int fd, std::string& got, std::string_view mark);
// Writes all of text to a pipe or a socket (SIGPIPE ignored, a reader gone is a failure).
bool write_text(int fd, std::string_view text);

// A listening TCP socket on 127.0.0.1:port (0: any free port).
unique_fd listen_on(std::uint16_t port);
std::uint16_t local_port(int socket);
// Accepts one connection within the bound; invalid on a time-out.
unique_fd accept_one(int listener);
// Ends a connection with a reset (RST) instead of an orderly end.
void reset_connection(unique_fd& connection);

// The whole of a small file such as /proc/PID/status; empty when it can't be read.
std::string file_text(const std::string& path);
// The value of the "Name:" line of a /proc status-like text, white space trimmed.
std::string field_value(std::string_view text, std::string_view name);
// text with every byte outside printable ASCII as \xNN, for result lines.
std::string printable(std::string_view text);
