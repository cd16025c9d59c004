#include "common/diag.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

extern "C" {
int kiv_diag_fd = -1;
}

namespace {

constexpr size_t kLineCap = 4096;

int out_fd() {
    return kiv_diag_fd >= 0 ? kiv_diag_fd : STDERR_FILENO;
}

void write_all(const char *p, size_t n) {
    int saved = errno; // diagnostics must not disturb the caller's errno
    while (n > 0) {
        ssize_t w = write(out_fd(), p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    errno = saved;
}

__attribute__((format(printf, 3, 0))) size_t vformat(char *buf, size_t cap, const char *fmt,
                                                     va_list ap) {
    int n = vsnprintf(buf, cap, fmt, ap);
    if (n < 0)
        return 0;
    if (static_cast<size_t>(n) >= cap) {
        // Keep the line a line even when cut.
        n = static_cast<int>(cap - 1);
        buf[n - 1] = '\n';
    }
    return static_cast<size_t>(n);
}

} // namespace

extern "C" void kiv_diag(const char *fmt, ...) {
    char buf[kLineCap];
    va_list ap;
    va_start(ap, fmt);
    size_t n = vformat(buf, sizeof buf, fmt, ap);
    va_end(ap);
    write_all(buf, n);
}

extern "C" void kiv_diag_syslog(const char *fmt, ...) {
    char buf[kLineCap];
    va_list ap;
    va_start(ap, fmt);
    size_t n = vformat(buf, sizeof buf, fmt, ap);
    va_end(ap);
    write_all(buf, n);
    int saved = errno;
    openlog("KIV", LOG_PID, LOG_USER);
    syslog(8, "%s", buf);
    closelog();
    errno = saved;
}

extern "C" void kiv_diag_raw(const char *text, size_t len) {
    write_all(text, len);
}

extern "C" void kiv_diag_signal_safe(const char *fmt, ...) {
    char buf[256];
    size_t n = 0;
    va_list ap;
    va_start(ap, fmt);
    for (const char *p = fmt; *p && n < sizeof buf - 1; ++p) {
        if (*p != '%' || (p[1] != 'd' && p[1] != 's')) {
            buf[n++] = *p;
            continue;
        }
        ++p;
        if (*p == 's') {
            const char *s = va_arg(ap, const char *);
            for (; s && *s && n < sizeof buf - 1; ++s)
                buf[n++] = *s;
        } else {
            int v = va_arg(ap, int);
            char digits[12];
            int k = 0;
            unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
            do {
                digits[k++] = static_cast<char>('0' + u % 10);
                u /= 10;
            } while (u);
            if (v < 0 && n < sizeof buf - 1)
                buf[n++] = '-';
            while (k > 0 && n < sizeof buf - 1)
                buf[n++] = digits[--k];
        }
    }
    va_end(ap);
    int saved = errno;
    size_t off = 0;
    while (off < n) {
        ssize_t w = write(out_fd(), buf + off, n - off);
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            break;
        }
        off += static_cast<size_t>(w);
    }
    errno = saved;
}
