#include "tunnel/http_framing.h"

#include <cstring>
#include <string_view>

namespace {

enum State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone, kUnframed };

// Longest head, chunk-size line or trailer line taken as framing; a longer
// one is not an answer this system's web server writes.
constexpr long long kMaxHead = 65536;
constexpr long long kMaxLine = 4096;
// Lengths beyond this cannot be collected anyway; refusing them keeps the
// arithmetic far from overflow.
constexpr long long kMaxLength = 1LL << 40;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Finds the end of a head that starts at `from`: the offset just after its
// empty line, or -1 while it is not complete. Lines end in LF, CR LF
// being the usual form.
long long head_end(const char *buf, long long from, long long len) {
    long long line = from;
    for (long long i = from; i < len; ++i) {
        if (buf[i] != '\n')
            continue;
        long long n = i - line;
        if (n == 0 || (n == 1 && buf[line] == '\r'))
            return i + 1;
        line = i + 1;
    }
    return -1;
}

// Decimal digits only (after trimming); -1 for anything else.
long long parse_length(std::string_view v) {
    v = trim(v);
    if (v.empty())
        return -1;
    long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
        if (n > kMaxLength)
            return -1;
    }
    return n;
}

struct HeadFields {
    bool chunked = false;     // the last transfer coding is chunked
    bool otherCoding = false; // a transfer coding whose end is unknown
    long long length = -1;    // agreed Content-Length, -1 none
    bool badLength = false;   // invalid or conflicting Content-Length
};

// Reads the header fields of the head [from, to) after its first line.
HeadFields read_fields(const char *buf, long long from, long long to) {
    HeadFields h;
    std::string_view head(buf + from, static_cast<size_t>(to - from));
    size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos + 1 < head.size()) {
        size_t next = head.find('\n', pos + 1);
        std::string_view line =
            head.substr(pos + 1, (next == std::string_view::npos ? head.size() : next) - pos - 1);
        pos = next;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        if (iequals(name, "Content-Length")) {
            // A list of equal values counts as that value.
            while (!value.empty()) {
                size_t comma = value.find(',');
                long long n = parse_length(value.substr(0, comma));
                if (n < 0 || (h.length >= 0 && n != h.length))
                    h.badLength = true;
                else
                    h.length = n;
                value =
                    comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
            }
        } else if (iequals(name, "Transfer-Encoding")) {
            std::string_view last = value;
            size_t comma = value.rfind(',');
            if (comma != std::string_view::npos)
                last = value.substr(comma + 1);
            last = trim(last);
            size_t semi = last.find(';');
            if (semi != std::string_view::npos)
                last = trim(last.substr(0, semi));
            if (iequals(last, "chunked")) {
                h.chunked = true;
            } else if (!trim(value).empty()) {
                h.chunked = false;
                h.otherCoding = true;
            }
        }
    }
    return h;
}

// Status code of an answer's first line, -1 when it is not an HTTP status line.
int status_code(const char *buf, long long from, long long to) {
    std::string_view line(buf + from, static_cast<size_t>(to - from));
    if (line.substr(0, 5) != "HTTP/")
        return -1;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || sp + 4 > line.size())
        return -1;
    int code = 0;
    for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        code = code * 10 + (line[i] - '0');
    }
    if (sp + 4 < line.size() && line[sp + 4] != ' ' && line[sp + 4] != '\r' && line[sp + 4] != '\n')
        return -1;
    return code;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One line starting at f->pos, or false while its line feed has not come.
// Marks the answer unframed when the line is too long.
bool take_line(HttpFraming *f, const char *buf, long long len, std::string_view *line) {
    const void *lf = memchr(buf + f->pos, '\n', static_cast<size_t>(len - f->pos));
    if (!lf) {
        if (len - f->pos > kMaxLine)
            f->state = kUnframed;
        return false;
    }
    long long e = static_cast<const char *>(lf) - buf;
    *line = std::string_view(buf + f->pos, static_cast<size_t>(e - f->pos));
    if (!line->empty() && line->back() == '\r')
        line->remove_suffix(1);
    f->pos = e + 1;
    return true;
}

void finish_head(HttpFraming *f, const char *buf, long long end) {
    const long long lineEnd =
        static_cast<const char *>(
            memchr(buf + f->msgStart, '\n', static_cast<size_t>(end - f->msgStart))) -
        buf;
    const int code = status_code(buf, f->msgStart, lineEnd);
    f->pos = end;
    if (code < 100 || code == 101) {
        f->state = kUnframed;
        return;
    }
    if (code < 200) { // interim answer: the final one follows
        f->msgStart = end;
        return;
    }
    if (f->headRequest || code == 204 || code == 304) {
        f->state = kDone;
        f->end = end;
        return;
    }
    HeadFields h = read_fields(buf, f->msgStart, end);
    if (h.otherCoding) {
        f->state = kUnframed;
    } else if (h.chunked) {
        f->state = kChunkSize;
    } else if (h.badLength || h.length < 0) {
        f->state = kUnframed;
    } else {
        f->state = kBody;
        f->remaining = h.length;
    }
}

} // namespace

extern "C" void http_framing_init(HttpFraming *f, int headRequest) {
    memset(f, 0, sizeof *f);
    f->state = kHead; // pos, msgStart and the line start all 0
    f->headRequest = headRequest != 0;
}

extern "C" int http_framing_feed(HttpFraming *f, const char *buf, long long len) {
    while (f->state != kDone && f->state != kUnframed) {
        switch (f->state) {
        case kHead: {
            // f->remaining holds where the line being scanned began.
            long long e = -1;
            for (; f->pos < len; ++f->pos) {
                if (buf[f->pos] != '\n')
                    continue;
                long long n = f->pos - f->remaining;
                if (n == 0 || (n == 1 && buf[f->remaining] == '\r')) {
                    e = f->pos + 1;
                    break;
                }
                f->remaining = f->pos + 1;
            }
            if (e < 0) {
                if (len - f->msgStart > kMaxHead)
                    f->state = kUnframed;
                return f->state == kUnframed ? -1 : 0;
            }
            finish_head(f, buf, e);
            if (f->state == kHead)
                f->remaining = f->msgStart; // the next head, after an interim answer
            break;
        }
        case kBody:
            if (len - f->pos < f->remaining)
                return 0;
            f->end = f->pos + f->remaining;
            f->state = kDone;
            break;
        case kChunkSize: {
            std::string_view line;
            if (!take_line(f, buf, len, &line))
                return f->state == kUnframed ? -1 : 0;
            long long size = 0;
            size_t i = 0;
            for (; i < line.size() && hex_value(line[i]) >= 0; ++i) {
                size = size * 16 + hex_value(line[i]);
                if (size > kMaxLength) {
                    f->state = kUnframed;
                    return -1;
                }
            }
            std::string_view rest = trim(line.substr(i));
            if (i == 0 || (!rest.empty() && rest.front() != ';')) {
                f->state = kUnframed;
                return -1;
            }
            f->remaining = size;
            f->state = size == 0 ? kTrailer : kChunkData;
            break;
        }
        case kChunkData:
            if (len - f->pos < f->remaining)
                return 0;
            f->pos += f->remaining;
            f->state = kChunkEnd;
            break;
        case kChunkEnd: {
            std::string_view line;
            if (!take_line(f, buf, len, &line))
                return f->state == kUnframed ? -1 : 0;
            f->state = line.empty() ? kChunkSize : kUnframed;
            break;
        }
        case kTrailer: {
            std::string_view line;
            if (!take_line(f, buf, len, &line))
                return f->state == kUnframed ? -1 : 0;
            if (line.empty()) {
                f->end = f->pos;
                f->state = kDone;
            }
            break;
        }
        default:
            break;
        }
    }
    return f->state == kDone ? 1 : -1;
}

extern "C" int http_request_single(const char *payload, int len, int *isHead) {
    *isHead = 0;
    if (payload == nullptr || len <= 0)
        return 0;
    long long start = 0;
    while (start + 1 < len && payload[start] == '\r' && payload[start + 1] == '\n')
        start += 2; // empty lines before a request line are ignored
    long long e = head_end(payload, start, len);
    if (e < 0)
        return 0;
    std::string_view first(payload + start, static_cast<size_t>(e - start));
    first = first.substr(0, first.find('\n'));
    size_t sp = first.find(' ');
    if (sp == std::string_view::npos || sp == 0 ||
        first.find(" HTTP/", sp) == std::string_view::npos)
        return 0;
    HeadFields h = read_fields(payload, start, e);
    if (h.chunked || h.otherCoding || h.badLength)
        return 0;
    const long long body = h.length < 0 ? 0 : h.length;
    if (e + body != len)
        return 0;
    *isHead = first.substr(0, sp) == "HEAD";
    return 1;
}
