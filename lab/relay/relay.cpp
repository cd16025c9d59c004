#include "relay/relay.h"

#include "support/log_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace kivlab {

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Printable shown form of a text from the network.
std::string shown(const std::string &s) {
    std::string out;
    for (unsigned char c : s.substr(0, 80))
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
}

constexpr size_t kBufferCap = 256 * 1024; // bytes held per direction
constexpr size_t kReadChunk = 64 * 1024;

enum class Role { Unknown, Camera, Viewer };

struct Conn {
    int fd = -1;
    std::string from; // "ip:port" of the peer
    Role role = Role::Unknown;
    long long since = 0;
    HandshakeLine hs;
    std::string relayid, id;
    Conn *peer = nullptr;
    // Bytes that go out on this connection, from out_off on.
    std::string out;
    size_t out_off = 0;
    bool eof = false;            // the other side of this conn sent its last byte
    unsigned long long sent = 0; // bytes written to this connection
    size_t pending() const { return out.size() - out_off; }
};

struct Relay {
    RelayOptions opt;
    int lfd = -1;
    std::map<int, std::unique_ptr<Conn>> conns;
    std::map<std::string, Conn *> waiting; // relayid -> a paired side waiting
    bool accepting = true;

    void close_conn(Conn *c) {
        if (c->role != Role::Unknown && !c->peer) {
            auto it = waiting.find(c->relayid);
            if (it != waiting.end() && it->second == c)
                waiting.erase(it);
        }
        if (c->peer)
            c->peer->peer = nullptr;
        int fd = c->fd; // c goes with its entry
        close(fd);
        accepting = true;
        conns.erase(fd);
    }

    void refuse(Conn *c, const char *why) {
        logf("kivrelay: refused %s: %s", c->from.c_str(), why);
        if (c->role == Role::Viewer || (c->role == Role::Unknown && c->hs.shift < 0)) {
            std::string msg = std::string("ERR ") + why + "\r\n";
            (void)!send(c->fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        close_conn(c);
    }

    // Ends a pair: both sides closed, with what went each way.
    void end_pair(Conn *c, const char *why) {
        Conn *p = c->peer;
        Conn *cam = c->role == Role::Camera ? c : p;
        Conn *view = c->role == Role::Camera ? p : c;
        logf("kivrelay: pair %s ended (%s): %llu bytes to the viewer, %llu to the camera",
             shown(c->relayid).c_str(), why, view ? view->sent : 0ULL, cam ? cam->sent : 0ULL);
        if (p)
            close_conn(p);
        close_conn(c);
    }

    void accept_all() {
        for (;;) {
            sockaddr_in a{};
            socklen_t len = sizeof a;
            int fd =
                accept4(lfd, reinterpret_cast<sockaddr *>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    logf("kivrelay: no descriptor for a new connection (%s); waiting for one "
                         "to close",
                         strerror(errno));
                    accepting = false;
                }
                return;
            }
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            char ip[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
            c->from = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
            c->since = now_ms();
            conns[fd] = std::move(c);
        }
    }

    // A side whose line is complete: pair it, or let it wait.
    void join(Conn *c) {
        const char *what = c->role == Role::Camera ? "camera" : "viewer";
        auto it = waiting.find(c->relayid);
        if (it == waiting.end()) {
            waiting[c->relayid] = c;
            if (c->role == Role::Camera)
                logf("kivrelay: camera %s (relayid %s) from %s waiting", shown(c->id).c_str(),
                     shown(c->relayid).c_str(), c->from.c_str());
            else
                logf("kivrelay: viewer (relayid %s) from %s waiting", shown(c->relayid).c_str(),
                     c->from.c_str());
            return;
        }
        Conn *other = it->second;
        if (other->role == c->role) {
            refuse(c, (std::string("a ") + what + " with this relayid is already waiting").c_str());
            return;
        }
        waiting.erase(it);
        c->peer = other;
        other->peer = c;
        // What each side sent ahead of the pair was kept in its own out
        // buffer; it belongs to the other side.
        std::swap(c->out, other->out);
        std::swap(c->out_off, other->out_off);
        Conn *view = c->role == Role::Viewer ? c : other;
        view->out.insert(view->out_off, "OK\r\n");
        logf("kivrelay: paired relayid %s: camera %s, viewer %s", shown(c->relayid).c_str(),
             (c->role == Role::Camera ? c : other)->from.c_str(), view->from.c_str());
    }

    // Feeds handshake bytes; returns false when c was closed. Bytes past
    // the line go into c->out until the pair is formed (see join).
    bool handshake(Conn *c, const char *data, size_t n) {
        size_t i = 0;
        LineStatus st = feed_handshake(&c->hs, data, n, &i);
        c->role = c->hs.side == HandshakeLine::Camera ? Role::Camera : Role::Viewer;
        if (st == LineStatus::TooLong) {
            refuse(c, "handshake line too long");
            return false;
        }
        if (st == LineStatus::More)
            return true;
        if (c->role == Role::Camera) {
            if (parse_camera_line(c->hs.text, &c->id, &c->relayid) != 0) {
                refuse(c, "malformed camera handshake");
                return false;
            }
        } else if (parse_viewer_line(c->hs.text, &c->relayid) != 0) {
            refuse(c, "malformed viewer line (want \"VIEW RELAYID\")");
            return false;
        }
        c->out.append(data + i, n - i);
        int fd = c->fd;
        join(c);
        return conns.count(fd) != 0;
    }

    // Readable: handshake bytes, or data for the peer.
    void on_read(Conn *c) {
        char buf[kReadChunk];
        size_t room = kReadChunk;
        if (c->peer)
            room = std::min(room, kBufferCap - c->peer->pending());
        else if (!c->relayid.empty())
            room = std::min(room, kBufferCap - c->pending());
        if (room == 0)
            return;
        ssize_t n = recv(c->fd, buf, room, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n < 0 && c->peer) {
            end_pair(c, strerror(errno)); // reset: nothing more can be delivered
            return;
        }
        if (n <= 0) {
            if (c->peer) {
                c->peer->eof = true; // its peer gets the rest, then both end
                if (c->peer->pending() == 0)
                    end_pair(c, "closed");
            } else {
                if (n < 0 || c->relayid.empty())
                    logf("kivrelay: %s closed before pairing", c->from.c_str());
                else
                    logf("kivrelay: %s (relayid %s) left before pairing", c->from.c_str(),
                         shown(c->relayid).c_str());
                close_conn(c);
            }
            return;
        }
        if (c->relayid.empty()) {
            handshake(c, buf, static_cast<size_t>(n));
            return;
        }
        Conn *dst = c->peer ? c->peer : c; // unpaired: kept for the future peer
        dst->out.append(buf, static_cast<size_t>(n));
        if (c->peer)
            flush(dst);
    }

    // Writes what is pending on c; false when c's pair ended.
    bool flush(Conn *c) {
        while (c->pending() > 0) {
            ssize_t n =
                send(c->fd, c->out.data() + c->out_off, c->pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    break;
                end_pair(c, strerror(errno));
                return false;
            }
            c->out_off += static_cast<size_t>(n);
            c->sent += static_cast<unsigned long long>(n);
        }
        if (c->out_off == c->out.size()) {
            c->out.clear();
            c->out_off = 0;
        } else if (c->out_off > kBufferCap) {
            c->out.erase(0, c->out_off);
            c->out_off = 0;
        }
        if (c->eof && c->pending() == 0) {
            end_pair(c, "closed");
            return false;
        }
        return true;
    }

    void expire(long long now) {
        std::vector<Conn *> old;
        for (auto &[fd, c] : conns)
            if (!c->peer && now - c->since >= opt.pair_timeout_ms)
                old.push_back(c.get());
        for (Conn *c : old) {
            logf("kivrelay: %s (relayid %s) not paired within %d ms", c->from.c_str(),
                 c->relayid.empty() ? "-" : shown(c->relayid).c_str(), opt.pair_timeout_ms);
            refuse(c, "timeout");
        }
    }

    int run() {
        signal(SIGPIPE, SIG_IGN);
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (lfd < 0 ||
            bind(lfd, reinterpret_cast<const sockaddr *>(&opt.listen), sizeof opt.listen) != 0 ||
            listen(lfd, 128) != 0) {
            logf("kivrelay: cannot listen: %s", strerror(errno));
            return 1;
        }
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        logf("kivrelay: listening on %s:%d", ip, ntohs(a.sin_port));

        std::vector<pollfd> pfds;
        std::vector<int> fds;
        while (!g_stop) {
            long long now = now_ms();
            expire(now);
            long long next = -1;
            pfds.clear();
            fds.clear();
            pfds.push_back({lfd, static_cast<short>(accepting ? POLLIN : 0), 0});
            for (auto &[fd, c] : conns) {
                short ev = 0;
                if (c->peer) {
                    if (c->peer->pending() < kBufferCap && !c->peer->eof)
                        ev |= POLLIN;
                    if (c->pending() > 0)
                        ev |= POLLOUT;
                } else {
                    long long at = c->since + opt.pair_timeout_ms;
                    next = next < 0 || at < next ? at : next;
                    if (c->relayid.empty() || c->pending() < kBufferCap)
                        ev |= POLLIN;
                }
                pfds.push_back({fd, ev, 0});
                fds.push_back(fd);
            }
            int timeout = next < 0 ? 1000 : static_cast<int>(std::max(0LL, next - now) + 1);
            int r = poll(pfds.data(), pfds.size(), timeout);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                logf("kivrelay: poll: %s", strerror(errno));
                return 1;
            }
            if (pfds[0].revents & POLLIN)
                accept_all();
            for (size_t k = 1; k < pfds.size(); ++k) {
                short rev = pfds[k].revents;
                if (!rev)
                    continue;
                auto it = conns.find(fds[k - 1]);
                if (it == conns.end())
                    continue; // closed with its pair earlier in this round
                Conn *c = it->second.get();
                if (rev & POLLOUT) {
                    if (!flush(c))
                        continue;
                }
                if ((rev & (POLLIN | POLLHUP | POLLERR)) && (pfds[k].events & POLLIN))
                    on_read(c);
            }
        }
        logf("kivrelay: stopping; %zu connections open", conns.size());
        for (auto &[fd, c] : conns)
            close(fd);
        close(lfd);
        return 0;
    }
};

} // namespace

LineStatus feed_handshake(HandshakeLine *h, const char *data, size_t n, size_t *used) {
    size_t i = 0;
    if (h->side == HandshakeLine::Unknown && n > 0) {
        unsigned char b0 = static_cast<unsigned char>(data[0]);
        if (b0 >= '<' && b0 <= '<' + 7) {
            h->side = HandshakeLine::Camera;
            h->shift = b0 - '<';
            h->text.push_back('<');
            i = 1;
        } else {
            h->side = HandshakeLine::Viewer;
        }
    }
    const bool camera = h->side == HandshakeLine::Camera;
    const std::string end = camera ? "\r\n\r\n" : "\n";
    const size_t max = camera ? kCameraLineMax : kViewerLineMax;
    auto done = [&] {
        return h->text.size() >= end.size() &&
               h->text.compare(h->text.size() - end.size(), end.size(), end) == 0;
    };
    for (; i < n; ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        if (camera) {
            unsigned s = static_cast<unsigned>(h->shift);
            b = static_cast<unsigned char>((b << s) | (b >> ((8 - s) & 7)));
        }
        h->text.push_back(static_cast<char>(b));
        if (done()) {
            ++i;
            break;
        }
        if (h->text.size() >= max) {
            *used = i + 1;
            return LineStatus::TooLong;
        }
    }
    *used = i;
    return done() ? LineStatus::Done : LineStatus::More;
}

int parse_viewer_line(const std::string &line, std::string *relayid) {
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
        l.pop_back();
    bool ok = l.compare(0, 5, "VIEW ") == 0 && l.size() > 5;
    for (size_t k = 5; ok && k < l.size(); ++k)
        ok = static_cast<unsigned char>(l[k]) > 0x20 && static_cast<unsigned char>(l[k]) < 0x7f;
    if (!ok)
        return -1;
    *relayid = l.substr(5);
    return 0;
}

int parse_camera_line(const std::string &line, std::string *id, std::string *relayid) {
    const std::string head = "<d&", tail = "\r\n\r\n";
    if (line.size() < head.size() + tail.size() + 3 || line.compare(0, 3, head) != 0 ||
        line.compare(line.size() - 4, 4, tail) != 0)
        return -1;
    std::string body = line.substr(3, line.size() - 7);
    size_t amp = body.find('&');
    if (amp == std::string::npos || amp == 0 || amp + 1 == body.size())
        return -1;
    for (unsigned char c : body)
        if (c < 0x20 || c >= 0x7f)
            return -1;
    *id = body.substr(0, amp);
    *relayid = body.substr(amp + 1);
    return 0;
}

int run_relay(const RelayOptions &opt) {
    Relay r;
    r.opt = opt;
    return r.run();
}

} // namespace kivlab
