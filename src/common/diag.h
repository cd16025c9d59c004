// Diagnostic lines of the agent and its session processes.
//
// Every line leaves in one write(2) so that lines of the main process and
// of concurrent session processes sharing the same standard error never
// interleave mid-line.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Formats one diagnostic line and writes it to standard error in a single
// write. The caller supplies the line end as part of the format.
void kiv_diag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The "[line:%d]" lines: written to standard error like kiv_diag, and also
// to the system log (ident "KIV", LOG_PID, LOG_USER, priority value 8),
// opened and closed again around the one line.
void kiv_diag_syslog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes a preformatted text to standard error in one write (for texts
// that are not printf formats, such as received messages).
void kiv_diag_raw(const char *text, size_t len);

// Async-signal-safe: formats "<N>" style lines with only %d and %s
// conversions into a stack buffer and writes them with one write(2).
// For use in signal handlers.
void kiv_diag_signal_safe(const char *fmt, ...);

// Tests capture diagnostics by pointing this at another descriptor;
// -1 (the default) means standard error.
extern int kiv_diag_fd;

#ifdef __cplusplus
}

#include <string>
#include <string_view>

// Text that came from another host, made fit for one diagnostic line:
// control characters, bytes that are not UTF-8 and the backslash itself
// become escapes (\n, \r, \t, \\, \xNN), so the text can neither start
// a line of its own nor command an operator's terminal.
std::string kiv_escape(std::string_view text);
#endif
