// One line of a lab server's log on standard error.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace kivlab {

// Formats one line and writes it with a single write(2), so lines from
// several servers sharing a log never interleave. Longer lines are cut.
inline void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void logf(const char *fmt, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (n > static_cast<int>(sizeof line) - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    (void)!write(2, line, static_cast<size_t>(n));
}

} // namespace kivlab
