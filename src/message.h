// The program's messages: every failure is one line on standard error, and the step
// that failed hands the exit status back to main.
#pragma once

#include <cstdint>

// The exit status after any failure.
inline constexpr int failure_status = 255;

// Writes one line to standard error, formatted; the line break is added here.
// Text from outside (the proxy's reason, a path) goes in through "%s" only.
// Returns failure_status.
// Each message's whole format is written out where it is reported, so that a search
// finds it; the manual page's DIAGNOSTICS lists every one (man/diagnostics_test.py).
int report_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For a signal handler: writes one line to standard error with one write(2), no stdio,
// no locks, no allocation, and ends the process with failure_status. The format knows
// two conversions: %u takes number, %s takes text, each at most once.
[[noreturn]] void report_failure_from_signal_handler(const char* format, std::uint32_t number,
                                                     const char* text);
