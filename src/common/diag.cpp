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

// Length of the well-formed UTF-8 sequence at s[i] that is not a C1
// control (those act as terminal commands too), or 0.
size_t printable_utf8(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c >= 0xF0 && c <= 0xF4  ? 4
               : c >= 0xE0 && c < 0xF0 ? 3
               : c >= 0xC2 && c < 0xE0 ? 2
                                       : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    unsigned cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (t & 0x3F);
    }
    bool shortest = (n == 2 && cp >= 0xA0) || (n == 3 && cp >= 0x800) ||
                    (n == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    return shortest && !surrogate ? n : 0;
}

} // namespace

std::string kiv_escape(std::string_view s) {
    std::string out;
    char hex[5];
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            if (size_t n = printable_utf8(s, i)) {
                out.append(s, i, n);
                i += n;
                continue;
            }
        }
        ++i;
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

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
