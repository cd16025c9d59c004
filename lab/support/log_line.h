// One line of a lab server's log on standard error.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace kivlab {

// A server whose log is read for timings (how long a camera took from one
// event to the next) sets this to its monotonic clock in microseconds:
// every line then begins with that clock's seconds and milliseconds,
// "12345.678 ", which no wall-clock step moves and which the world's tests
// and benches read as CLOCK_MONOTONIC too.
inline int64_t (*log_stamp_us)(void) = nullptr;

// Formats one line and writes it with a single write(2), so lines from
// several servers sharing a log never interleave. Longer lines are cut.
inline void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void logf(const char *fmt, ...) {
    char line[2048];
    int stamp = 0;
    if (log_stamp_us) {
        const long long ms = static_cast<long long>(log_stamp_us() / 1000);
        stamp = snprintf(line, sizeof line, "%lld.%03lld ", ms / 1000, ms % 1000);
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line + stamp, sizeof line - 1 - stamp, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    n += stamp;
    if (n > static_cast<int>(sizeof line) - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    (void)!write(2, line, static_cast<size_t>(n));
}

} // namespace kivlab
