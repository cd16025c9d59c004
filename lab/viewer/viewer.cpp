#include "viewer/viewer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

namespace {

constexpr size_t kMaxHeader = 1024;

int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void note_first_answer(ViewerProxy *p) {
    if (p->first_answer_ms.load() == 0)
        p->first_answer_ms.store(mono_ms());
}

int wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

int send_all(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        off += size_t(n);
    }
    return 0;
}

// While a large payload comes in, the kernel wakes the reader only once this
// much is queued (or the payload's rest), not for every segment. Kept well
// under the receive buffer, which the kernel would otherwise enlarge and
// clamp the window to.
constexpr int kPayloadLowat = 32 * 1024;

// The socket's low-water mark for the scope of one payload; back to one
// byte after it, so that the wait for the next frame wakes on its header.
struct LowWater {
    int fd;
    int value = 1;
    explicit LowWater(int f) : fd(f) {}
    void want(size_t left) {
        int v = int(std::min<size_t>(left, kPayloadLowat));
        if (v != value && setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) == 0)
            value = v;
    }
    ~LowWater() { want(1); }
};

// Reads exactly len bytes, allowing piece_wait_ms of silence between pieces.
int recv_exact(int fd, char *out, size_t len, int piece_wait_ms, std::string *err) {
    size_t got = 0;
    LowWater lowat(fd);
    while (got < len) {
        lowat.want(len - got);
        int ready = wait_readable(fd, piece_wait_ms);
        if (ready < 0) {
            *err = std::string("poll: ") + strerror(errno);
            return -1;
        }
        // A wait that ends below the low-water mark may still have bytes
        // waiting: only a wait with nothing at all is silence.
        ssize_t n = recv(fd, out + got, len - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || (ready > 0 && (errno == EAGAIN || errno == EWOULDBLOCK))))
            continue;
        if (ready == 0 && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *err = "payload stalled after " + std::to_string(got) + " of " + std::to_string(len);
            return -1;
        }
        if (n == 0) {
            *err = "closed inside a payload (" + std::to_string(got) + " of " +
                   std::to_string(len) + ")";
            return -1;
        }
        if (n < 0) {
            *err = std::string("recv: ") + strerror(errno);
            return -1;
        }
        got += size_t(n);
    }
    return 0;
}

constexpr std::string_view kTypes[] = {"HTTP", "HTTP-TA", "RTSP", "RTSP-RTP"};
constexpr std::string_view kControls[] = {"NA", "KEEP-ALIVE", "START-TWO-WAY", "STOP-TWO-WAY",
                                          "DISCONNECTED"};

} // namespace

std::string viewer_header(ViewerType type, ViewerControl control, std::string_view sid,
                          size_t len) {
    std::string h = "KivDataLen: " + std::to_string(len) + "\r\n";
    h += "KivProtocolType: ";
    h += kTypes[type];
    h += "\r\nKivControl: ";
    h += kControls[control];
    h += "\r\n";
    if (!sid.empty()) {
        h += "KivSessionID: ";
        h += sid;
        h += "\r\n";
    }
    h += "\r\n";
    return h;
}

int viewer_send_frame(int fd, ViewerType type, ViewerControl control, std::string_view sid,
                      std::string_view payload) {
    std::string f = viewer_header(type, control, sid, payload.size());
    f += payload;
    return send_all(fd, f);
}

int viewer_parse_header(std::string_view text, ViewerFrame *f, size_t *len, std::string *err) {
    if (text.size() < 4 || text.substr(text.size() - 4) != "\r\n\r\n") {
        *err = "header does not end with an empty line";
        return -1;
    }
    *f = ViewerFrame{};
    f->header = std::string(text);
    // The camera writes length, type, control and the optional session ID
    // in this order; anything else is a fault on its side.
    static constexpr std::string_view kKeys[] = {
        "KivDataLen: ", "KivProtocolType: ", "KivControl: ", "KivSessionID: "};
    size_t pos = 0;
    int next = 0;
    while (pos < text.size() - 2) {
        size_t eol = text.find("\r\n", pos);
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 2;
        if (next > 3 || line.substr(0, kKeys[next].size()) != kKeys[next]) {
            *err = "unexpected header line \"" + std::string(line) + "\"";
            return -1;
        }
        std::string_view value = line.substr(kKeys[next].size());
        if (value.find('\n') != std::string_view::npos ||
            value.find('\r') != std::string_view::npos) {
            *err = "bare line break in header";
            return -1;
        }
        switch (next) {
        case 0: {
            if (value.empty() || value.size() > 9 ||
                value.find_first_not_of("0123456789") != std::string_view::npos) {
                *err = "bad KivDataLen \"" + std::string(value) + "\"";
                return -1;
            }
            *len = std::stoul(std::string(value));
            if (*len > kViewerMaxPayload) {
                *err = "KivDataLen too large";
                return -1;
            }
            break;
        }
        case 1: {
            int t = -1;
            for (int i = 0; i < 4; ++i)
                if (value == kTypes[i])
                    t = i;
            if (t < 0) {
                *err = "unknown KivProtocolType \"" + std::string(value) + "\"";
                return -1;
            }
            f->type = ViewerType(t);
            break;
        }
        case 2: {
            int c = -1;
            for (int i = 0; i < 5; ++i)
                if (value == kControls[i])
                    c = i;
            if (c < 0) {
                *err = "unknown KivControl \"" + std::string(value) + "\"";
                return -1;
            }
            f->control = ViewerControl(c);
            break;
        }
        case 3:
            f->has_session_id = true;
            f->session_id = std::string(value);
            break;
        }
        ++next;
    }
    if (next < 3) {
        *err = "header lacks a required line";
        return -1;
    }
    return 0;
}

int viewer_read_frame(int fd, ViewerFrame *f, int timeout_ms, std::string *err, int piece_wait_ms) {
    int r = wait_readable(fd, timeout_ms);
    if (r == 0)
        return 0;
    if (r < 0) {
        *err = std::string("poll: ") + strerror(errno);
        return -1;
    }
    // Find the end of the header without taking payload bytes.
    char buf[kMaxHeader];
    size_t hlen = 0;
    int64_t deadline = mono_ms() + piece_wait_ms;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            *err = "closed";
            return -1;
        }
        if (n < 0) {
            *err = std::string("recv: ") + strerror(errno);
            return -1;
        }
        std::string_view v(buf, size_t(n));
        size_t end = v.find("\r\n\r\n");
        if (end != std::string_view::npos) {
            hlen = end + 4;
            break;
        }
        if (size_t(n) == sizeof buf) {
            *err = "header longer than " + std::to_string(kMaxHeader) + " bytes: \"" +
                   std::string(v.substr(0, 120)) + "\"";
            return -1;
        }
        if (mono_ms() > deadline) {
            *err = "header incomplete: \"" + std::string(v) + "\"";
            return -1;
        }
        usleep(500);
    }
    if (recv(fd, buf, hlen, 0) != ssize_t(hlen)) {
        *err = "header read failed";
        return -1;
    }
    size_t len = 0;
    if (viewer_parse_header(std::string_view(buf, hlen), f, &len, err) != 0)
        return -1;
    f->payload.resize(len);
    if (len && recv_exact(fd, f->payload.data(), len, piece_wait_ms, err) != 0)
        return -1;
    return 1;
}

int viewer_keepalive(int fd, std::string_view sid, ViewerFrame *answer, int timeout_ms,
                     std::string *err) {
    if (viewer_send_frame(fd, VIEWER_HTTP, VIEWER_KEEP_ALIVE, sid, {}) != 0) {
        *err = "keep-alive not sent";
        return -1;
    }
    int r = viewer_read_frame(fd, answer, timeout_ms, err);
    if (r == 0)
        *err = "no keep-alive answer";
    if (r != 1)
        return -1;
    if (answer->type != VIEWER_HTTP || answer->control != VIEWER_KEEP_ALIVE ||
        !answer->payload.empty()) {
        *err = "answer is not a keep-alive: " + answer->header;
        return -1;
    }
    return 0;
}

int viewer_http(int fd, std::string_view request, std::string_view sid, std::string *response,
                int timeout_ms, std::string *err) {
    if (viewer_send_frame(fd, VIEWER_HTTP, VIEWER_NA, sid, request) != 0) {
        *err = "request not sent";
        return -1;
    }
    ViewerFrame f;
    // On a lossy path TCP's retransmission back-off alone grows past the
    // least wait within a few losses in a row; the caller's limit is what
    // says how long the camera may take.
    int r = viewer_read_frame(fd, &f, timeout_ms, err, std::max(kViewerPieceWaitMs, timeout_ms));
    if (r == 0)
        *err = "no answer";
    if (r != 1)
        return -1;
    if (f.type != VIEWER_HTTP || f.control != VIEWER_NA) {
        *err = "answer is not an HTTP response: " + f.header;
        return -1;
    }
    if (f.session_id != sid) {
        *err = "answer carries session ID \"" + f.session_id + "\"";
        return -1;
    }
    *response = std::move(f.payload);
    return 0;
}

int viewer_talk(int fd, std::string_view sid, std::string_view path, std::string_view audio,
                size_t chunk, int pace_ms, std::string *reply, std::string *err) {
    if (chunk == 0 || audio.empty()) {
        *err = "nothing to send";
        return -1;
    }
    const std::string head = "POST " + std::string(path) +
                             " HTTP/1.1\r\nHost: camera\r\nContent-Type: audio/basic\r\n"
                             "Content-Length: 99999999\r\n\r\n";
    // Whatever the camera sends meanwhile; false once it gave up the channel.
    auto drain = [&](int wait_ms) {
        const int64_t end = mono_ms() + wait_ms;
        err->clear();
        for (;;) {
            ViewerFrame f;
            int r = viewer_read_frame(fd, &f, int(std::max<int64_t>(0, end - mono_ms())), err);
            if (r == 0)
                return true;
            if (r < 0)
                return false;
            if (f.type != VIEWER_HTTP_TA)
                continue;
            if (f.session_id != sid) {
                *err = "audio frame with session ID \"" + f.session_id + "\"";
                return false;
            }
            if (f.control == VIEWER_DISCONNECTED)
                return false;
            reply->append(f.payload);
        }
    };
    for (size_t off = 0; off < audio.size(); off += chunk) {
        std::string_view piece = audio.substr(off, chunk);
        int r = off == 0 ? viewer_send_frame(fd, VIEWER_HTTP_TA, VIEWER_START_TWO_WAY, sid,
                                             head + std::string(piece))
                         : viewer_send_frame(fd, VIEWER_HTTP_TA, VIEWER_NA, sid, piece);
        if (r != 0) {
            *err = "audio frame not sent";
            return -1;
        }
        if (!drain(pace_ms))
            return err->empty() ? 1 : -1;
    }
    // The STOP frame's payload is never forwarded; it only has to exist.
    if (viewer_send_frame(fd, VIEWER_HTTP_TA, VIEWER_STOP_TWO_WAY, sid, "0") != 0) {
        *err = "STOP frame not sent";
        return -1;
    }
    if (drain(pace_ms))
        return 0;
    return err->empty() ? 1 : -1;
}

long viewer_request_length(std::string_view buf) {
    if (buf.empty())
        return 0;
    if (buf[0] == '$') {
        if (buf.size() < 4)
            return 0;
        long n = 4 + ((long(uint8_t(buf[2])) << 8) | uint8_t(buf[3]));
        return long(buf.size()) >= n ? n : 0;
    }
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return buf.size() > 65536 ? -1 : 0;
    long body = 0;
    size_t pos = buf.find("\r\n") + 2;
    while (pos < end) {
        size_t eol = buf.find("\r\n", pos);
        std::string_view line = buf.substr(pos, eol - pos);
        if (line.size() > 15 && strncasecmp(line.data(), "Content-Length:", 15) == 0) {
            std::string v(line.substr(15));
            char *e = nullptr;
            body = strtol(v.c_str(), &e, 10);
            if (body < 0 || body > long(kViewerMaxPayload))
                return -1;
        }
        pos = eol + 2;
    }
    long total = long(end) + 4 + body;
    return long(buf.size()) >= total ? total : 0;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Header fields that concern only the client's connection to the proxy:
// the proxy speaks for itself towards the camera's server.
bool hop_by_hop(std::string_view name) {
    return iequals(name, "Connection") || iequals(name, "Keep-Alive") ||
           iequals(name, "Proxy-Connection");
}

} // namespace

int viewer_http_request(std::string_view buf, ViewerHttpRequest *r) {
    *r = ViewerHttpRequest{};
    auto refuse = [r](int status, std::string why) {
        r->refuse = status;
        r->why = std::move(why);
        return -1;
    };
    const std::string limit = std::to_string(kViewerMaxRequest);
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (buf.size() >= kViewerMaxRequest)
            return refuse(431,
                          "request header does not fit one tunnel frame (" + limit + " bytes)");
        return 0;
    }
    const size_t body_start = end + 4;
    const std::string_view head = buf.substr(0, end + 2); // every line with its CR LF
    const size_t first_eol = head.find("\r\n");
    std::string out(head.substr(0, first_eol + 2));
    bool has_length = false, has_coding = false, chunked = false;
    unsigned long long length = 0;
    for (size_t pos = first_eol + 2; pos < head.size();) {
        size_t eol = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, eol - pos);
        pos = eol + 2;
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos ||
            line.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
            return refuse(400, "malformed header line");
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim_ows(line.substr(colon + 1));
        if (hop_by_hop(name))
            continue;
        if (iequals(name, "Content-Length")) {
            if (value.empty() || value.size() > 15 ||
                value.find_first_not_of("0123456789") != std::string_view::npos)
                return refuse(400, "bad Content-Length");
            unsigned long long v = std::stoull(std::string(value));
            if (has_length && v != length)
                return refuse(400, "conflicting Content-Length fields");
            has_length = true;
            length = v;
        } else if (iequals(name, "Transfer-Encoding")) {
            has_coding = true;
            size_t comma = value.rfind(',');
            chunked =
                iequals(trim_ows(comma == std::string_view::npos ? value : value.substr(comma + 1)),
                        "chunked");
        }
        out.append(line);
        out += "\r\n";
    }
    // Without a length the server could not tell where this request ends.
    if (has_coding && !chunked)
        return refuse(400, "Transfer-Encoding whose last coding is not chunked");
    if (has_coding && has_length)
        return refuse(400, "both Transfer-Encoding and Content-Length");
    out += "Connection: close\r\n\r\n";
    const size_t room = out.size() < kViewerMaxRequest ? kViewerMaxRequest - out.size() : 0;
    const std::string too_large = "request does not fit one tunnel frame (" + limit + " bytes)";
    if (!has_coding) {
        if (length > room)
            return refuse(413, too_large);
        if (buf.size() - body_start < length)
            return 0;
        out.append(buf.substr(body_start, size_t(length)));
        r->length = body_start + size_t(length);
        r->forward = std::move(out);
        return 1;
    }
    // Chunked: forwarded as it came, once its last chunk and trailer are in.
    size_t pos = body_start;
    for (;;) {
        size_t eol = buf.find("\r\n", pos);
        if (eol == std::string_view::npos)
            break;
        std::string_view size_line = buf.substr(pos, eol - pos);
        std::string_view digits = size_line.substr(0, size_line.find_first_of("; \t"));
        if (digits.empty() ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return refuse(400, "bad chunk size line");
        if (digits.find_first_not_of('0') != std::string_view::npos &&
            digits.size() - digits.find_first_not_of('0') > 8)
            return refuse(413, too_large);
        const size_t size = std::stoul(std::string(digits), nullptr, 16);
        if (size == 0) {
            // Trailer fields, then the empty line.
            size_t t = eol + 2;
            for (;;) {
                size_t te = buf.find("\r\n", t);
                if (te == std::string_view::npos)
                    break;
                if (te == t) {
                    const size_t total = te + 2;
                    if (total - body_start > room)
                        return refuse(413, too_large);
                    out.append(buf.substr(body_start, total - body_start));
                    r->length = total;
                    r->forward = std::move(out);
                    return 1;
                }
                t = te + 2;
            }
            break;
        }
        const size_t next = eol + 2 + size + 2;
        if (next - body_start > room)
            return refuse(413, too_large);
        if (next > buf.size())
            break;
        if (buf.substr(next - 2, 2) != "\r\n")
            return refuse(400, "chunk not ended by CR LF");
        pos = next;
    }
    if (buf.size() - body_start > room)
        return refuse(413, too_large);
    return 0;
}

std::string viewer_http_refusal(int status, std::string_view why) {
    const char *reason = status == 413   ? "Content Too Large"
                         : status == 431 ? "Request Header Fields Too Large"
                         : status == 411 ? "Length Required"
                                         : "Bad Request";
    std::string body = "kivview: " + std::string(why) + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// ---------------------------------------------------------------------------
// Proxy

namespace {

int listen_on(uint16_t want, uint16_t *got) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(want);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *got = ntohs(a.sin_port);
    return fd;
}

// How long a refused client may go on sending what the proxy will not
// forward, so that it reads the answer instead of a reset.
constexpr int kRefusedDrainMs = 2000;

struct HttpClient {
    int fd = -1; // -1 once done; removed at the end of the pass
    std::string in;
    std::string sid;         // set once its request went into the tunnel
    int64_t drain_until = 0; // set once it was answered locally
};

} // namespace

int viewer_proxy_open(ViewerProxy *p, int tunnel_fd, uint16_t http_port, uint16_t rtsp_port) {
    p->tunnel_fd = tunnel_fd;
    p->http_listen_fd = listen_on(http_port, &p->http_port);
    p->rtsp_listen_fd = listen_on(rtsp_port, &p->rtsp_port);
    if (p->http_listen_fd < 0 || p->rtsp_listen_fd < 0) {
        viewer_proxy_close(p);
        return -1;
    }
    return 0;
}

void viewer_proxy_close(ViewerProxy *p) {
    if (p->http_listen_fd >= 0)
        close(p->http_listen_fd);
    if (p->rtsp_listen_fd >= 0)
        close(p->rtsp_listen_fd);
    p->http_listen_fd = p->rtsp_listen_fd = -1;
}

namespace {

// One run of the proxy: its clients and what it holds for them.
struct ProxyRun {
    ViewerProxy *p = nullptr;
    std::deque<HttpClient> http;
    int rtsp_fd = -1;
    std::string rtsp_in;
    long next_sid = 1;
    int64_t next_keepalive = INT64_MAX;
};

// The handlers below return 0, or -1 once the tunnel is lost, with the
// reason in end_reason.
int tunnel_lost(ProxyRun &r, std::string why) {
    r.p->end_reason = std::move(why);
    return -1;
}

void drop_rtsp(ProxyRun &r) {
    if (r.rtsp_fd >= 0)
        close(r.rtsp_fd);
    r.rtsp_fd = -1;
    r.rtsp_in.clear();
}

void close_client(HttpClient &c) {
    close(c.fd);
    c.fd = -1;
}

int on_keepalive_due(ProxyRun &r) {
    if (viewer_send_frame(r.p->tunnel_fd, VIEWER_HTTP, VIEWER_KEEP_ALIVE, "K", {}) != 0)
        return tunnel_lost(r, "keep-alive not sent");
    r.next_keepalive = mono_ms() + r.p->keepalive_ms;
    return 0;
}

// An HTTP answer goes to the client whose request it answers, which is
// then done.
void on_http_answer(ProxyRun &r, const ViewerFrame &f) {
    auto it = r.http.begin();
    while (it != r.http.end() && (it->fd < 0 || it->sid.empty() || it->sid != f.session_id))
        ++it;
    if (it == r.http.end()) {
        ++r.p->unexpected_frames;
        return;
    }
    // Only marked here: the client pass still walks the list by the
    // indices it was polled with.
    send_all(it->fd, f.payload);
    note_first_answer(r.p);
    r.p->bytes_received += long(f.payload.size());
    close_client(*it);
}

int on_tunnel_readable(ProxyRun &r) {
    ViewerFrame f;
    std::string err;
    int got = viewer_read_frame(r.p->tunnel_fd, &f, 0, &err, r.p->piece_wait_ms);
    if (got < 0)
        return tunnel_lost(r, err);
    if (got == 0)
        return 0;
    if (f.type == VIEWER_HTTP && f.control == VIEWER_KEEP_ALIVE) {
        ++r.p->keepalives_answered;
    } else if (f.type == VIEWER_HTTP && f.control == VIEWER_NA) {
        on_http_answer(r, f);
    } else if (f.type == VIEWER_RTSP || f.type == VIEWER_RTSP_RTP) {
        ++r.p->rtsp_frames_received;
        note_first_answer(r.p);
        r.p->bytes_received += long(f.payload.size());
        if (r.rtsp_fd >= 0 && send_all(r.rtsp_fd, f.payload) != 0)
            drop_rtsp(r);
    } else {
        ++r.p->unexpected_frames;
    }
    return 0;
}

void on_http_accept(ProxyRun &r) {
    int c = accept4(r.p->http_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0)
        r.http.push_back({c, {}, {}});
}

void on_rtsp_accept(ProxyRun &r) {
    int c = accept4(r.p->rtsp_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
        return;
    // One RTSP client at a time: the camera keeps one RTSP connection per
    // tunnel.
    drop_rtsp(r);
    r.rtsp_fd = c;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The RTSP client's bytes go into the tunnel one whole request (or '$'
// block) per frame.
int on_rtsp_readable(ProxyRun &r) {
    char buf[16384];
    ssize_t n = recv(r.rtsp_fd, buf, sizeof buf, 0);
    if (n <= 0) {
        drop_rtsp(r);
        return 0;
    }
    r.rtsp_in.append(buf, size_t(n));
    for (;;) {
        long len = viewer_request_length(r.rtsp_in);
        if (len < 0) {
            drop_rtsp(r);
            return 0;
        }
        if (len == 0)
            return 0;
        if (viewer_send_frame(r.p->tunnel_fd, VIEWER_RTSP, VIEWER_NA, "R",
                              std::string_view(r.rtsp_in).substr(0, size_t(len))) != 0)
            return tunnel_lost(r, "RTSP frame not sent");
        ++r.p->rtsp_frames_sent;
        r.rtsp_in.erase(0, size_t(len));
    }
}

// An HTTP client still sending its request (or draining after a local
// answer), with the events its poll returned.
int on_http_client(ProxyRun &r, HttpClient &c, short revents, int64_t now) {
    if (c.fd < 0 || !c.sid.empty())
        return 0;
    if (c.drain_until && now >= c.drain_until) {
        close_client(c);
        return 0;
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR)))
        return 0;
    char buf[16384];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) {
        close_client(c);
        return 0;
    }
    if (c.drain_until)
        return 0; // answered already: what it still sends goes nowhere
    c.in.append(buf, size_t(n));
    ViewerHttpRequest req;
    int complete = viewer_http_request(c.in, &req);
    if (complete < 0) {
        // Answered here: a frame the camera cannot take would end the
        // whole session, not just this request.
        send_all(c.fd, viewer_http_refusal(req.refuse, req.why));
        shutdown(c.fd, SHUT_WR);
        c.in.clear();
        c.drain_until = now + kRefusedDrainMs;
        ++r.p->http_refused;
        return 0;
    }
    if (complete == 0)
        return 0;
    c.sid = "H" + std::to_string(r.next_sid++);
    c.in.clear();
    int sent = viewer_send_frame(r.p->tunnel_fd, VIEWER_HTTP, VIEWER_NA, c.sid, req.forward);
    ++r.p->http_requests;
    return sent != 0 ? tunnel_lost(r, "HTTP frame not sent") : 0;
}

// One pass over what a poll returned, in a fixed order: keep-alive,
// tunnel, new clients, the RTSP client, the HTTP clients polled.
int proxy_pass(ProxyRun &r, const std::vector<pollfd> &fds, size_t polled_clients) {
    if (mono_ms() >= r.next_keepalive && on_keepalive_due(r) != 0)
        return -1;
    if (fds[0].revents && on_tunnel_readable(r) != 0)
        return -1;
    if (fds[1].revents & POLLIN)
        on_http_accept(r);
    if (fds[2].revents & POLLIN)
        on_rtsp_accept(r);
    if (r.rtsp_fd >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) &&
        on_rtsp_readable(r) != 0)
        return -1;
    const int64_t now = mono_ms();
    int result = 0;
    // Every polled client gets its turn even after the tunnel failed for
    // one of them.
    for (size_t i = 0; i < polled_clients; ++i)
        if (on_http_client(r, r.http[i], fds[4 + i].revents, now) != 0)
            result = -1;
    return result;
}

} // namespace

int viewer_proxy_run(ViewerProxy *p) {
    ProxyRun r;
    r.p = p;
    if (p->keepalive_ms > 0)
        r.next_keepalive = mono_ms() + p->keepalive_ms;
    int result = 0;
    while (result == 0 && !p->stop.load()) {
        std::vector<pollfd> fds;
        fds.push_back({p->tunnel_fd, POLLIN, 0});
        fds.push_back({p->http_listen_fd, POLLIN, 0});
        fds.push_back({p->rtsp_listen_fd, POLLIN, 0});
        fds.push_back({r.rtsp_fd, short(r.rtsp_fd >= 0 ? POLLIN : 0), 0});
        for (auto &c : r.http)
            fds.push_back({c.fd, short(c.sid.empty() ? POLLIN : 0), 0});
        const size_t polled_clients = r.http.size();
        int wait = int(std::min<int64_t>(100, std::max<int64_t>(0, r.next_keepalive - mono_ms())));
        if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
            result = tunnel_lost(r, std::string("poll: ") + strerror(errno));
            break;
        }
        result = proxy_pass(r, fds, polled_clients);
        if (result == 0)
            std::erase_if(r.http, [](const HttpClient &c) { return c.fd < 0; });
    }
    for (auto &c : r.http)
        if (c.fd >= 0)
            close(c.fd);
    drop_rtsp(r);
    return result;
}
