// The program's messages: every failure is one line on standard error, and the step
// that failed hands the exit status back to main.
#pragma once

// The exit status after any failure.
inline constexpr int failure_status = 255;

// Writes one line to standard error, formatted; the line break is added here.
// Text from outside (the proxy's reason, a path) goes in through "%s" only.
// Returns failure_status.
// Each message's whole format is written out where it is reported, so that a search
// finds it; the manual page's DIAGNOSTICS lists every one (man/diagnostics_test.py).
int report_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
