#include "viewer/rendezvous_client.h"

#include "support/endpoint.h"
#include "proto/message_codes.h"
#include "proto/param.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>

int64_t viewer_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string endpoint_text(const sockaddr_in &a) {
    return kivlab::endpoint_word(a);
}

namespace {

void send_to(int fd, const sockaddr_in &to, const std::string &text) {
    (void)sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to);
}

// One datagram within timeout_ms; false on time-out.
bool receive(int fd, int timeout_ms, std::string *data, sockaddr_in *from) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms) <= 0)
        return false;
    char buf[8193];
    socklen_t len = sizeof *from;
    ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(from), &len);
    if (n < 0)
        return false;
    data->assign(buf, size_t(n));
    return true;
}

// The socket the mapping probe goes from when it must show the server
// another port than the request's. -1 with *why when there is none.
int probe_socket(const sockaddr_in &local, std::string *why) {
    sockaddr_in other = local;
    other.sin_port = 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&other), sizeof other) != 0) {
        if (fd >= 0)
            close(fd);
        *why = std::string("probe socket: ") + strerror(errno);
        return -1;
    }
    return fd;
}

// The server judges the mapping only from a probe it took before the
// request: the first time, wait (briefly, until by) for its SEEN. Only
// then, since no request is out yet, is nothing else on the way.
void await_seen(int probe_fd, const sockaddr_in &cloud, int64_t by) {
    for (;;) {
        std::string d;
        sockaddr_in from{};
        int64_t t = viewer_now_ms();
        if (t >= by || !receive(probe_fd, int(by - t), &d, &from) ||
            (from.sin_addr.s_addr == cloud.sin_addr.s_addr && kivlab::is_seen(d)))
            return;
    }
}

// A line from the server: true with *result when it answers the WANT
// (SEEN, or a camera's datagram, does not).
bool take_answer(const std::string &d, kivlab::CloudGo *go, std::string *why,
                 CloudAskResult *result) {
    const std::string verb = kivlab::line_verb(d);
    if (verb == "GO") {
        *result = kivlab::parse_go(d, go) ? CLOUD_GO : CLOUD_ERROR;
        if (*result == CLOUD_ERROR)
            *why = "malformed answer: " + d;
        return true;
    }
    if (verb == "UNKNOWN" || verb == "OFFLINE" || verb == "ERR" || verb == "FULL") {
        *why = d;
        *result = verb == "UNKNOWN"   ? CLOUD_UNKNOWN
                  : verb == "OFFLINE" ? CLOUD_OFFLINE
                  : verb == "FULL"    ? CLOUD_FULL
                                      : CLOUD_ERROR;
        return true;
    }
    return false;
}

} // namespace

CloudAskResult cloud_ask(int udp_fd, const sockaddr_in &cloud, const std::string &camera_id,
                         const std::string &version, bool probe_elsewhere, int timeout_ms,
                         kivlab::CloudGo *go, std::string *why) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(udp_fd, reinterpret_cast<sockaddr *>(&local), &len);
    char nonce[32];
    snprintf(nonce, sizeof nonce, "kv%d-%lld", int(getpid()), (long long)viewer_now_ms());
    sockaddr_in probe_port = cloud;
    probe_port.sin_port = htons(uint16_t(ntohs(cloud.sin_port) + 1));
    kivlab::ViewerWant w;
    w.camera = camera_id;
    w.version = version;
    w.lan = local;
    w.nonce = nonce;
    const std::string want = kivlab::format_want(w);
    int probe_fd = probe_elsewhere ? probe_socket(local, why) : udp_fd;
    if (probe_fd < 0)
        return CLOUD_ERROR;
    struct Closer {
        int fd, keep;
        ~Closer() {
            if (fd != keep)
                close(fd);
        }
    } closer{probe_fd, udp_fd};
    int64_t end = viewer_now_ms() + timeout_ms;
    int told_ahead = -1;
    // The probe first, so that the request finds it; both go again when
    // nothing answers, since either may be lost, and every second while
    // the request waits its turn, which keeps its place.
    for (int64_t next = 0;;) {
        int64_t now = viewer_now_ms();
        if (now >= end)
            break;
        if (now >= next) {
            send_to(probe_fd, probe_port, kivlab::format_probe(nonce));
            if (next == 0)
                await_seen(probe_fd, cloud, now + 300);
            send_to(udp_fd, cloud, want);
            next = now + 1000;
        }
        std::string d;
        sockaddr_in from{};
        CloudAskResult result = CLOUD_NO_ANSWER;
        if (!receive(udp_fd, int(std::min(next, end) - now), &d, &from) ||
            from.sin_addr.s_addr != cloud.sin_addr.s_addr)
            continue;
        if (take_answer(d, go, why, &result))
            return result;
        int ahead = 0;
        if (kivlab::parse_wait(d, &ahead)) {
            end = viewer_now_ms() + timeout_ms;
            if (ahead != told_ahead)
                fprintf(stderr, "kivview: waiting for the camera: %d ahead\n", ahead);
            told_ahead = ahead;
        }
    }
    *why = "no answer from the cloud server at " + endpoint_text(cloud);
    return CLOUD_NO_ANSWER;
}

int cloud_wait_peer(int udp_fd, const std::string &relayid, int timeout_ms, sockaddr_in *camera) {
    for (int64_t end = viewer_now_ms() + timeout_ms; viewer_now_ms() < end;) {
        std::string d;
        sockaddr_in from{};
        kivlab::CloudPeer peer;
        if (!receive(udp_fd, int(end - viewer_now_ms()), &d, &from) || !kivlab::is_cloud_line(d) ||
            !kivlab::parse_peer(d, &peer) || peer.relayid != relayid)
            continue;
        std::string ep = peer.connip + ":" + peer.connport;
        if (!kivlab::parse_endpoint(ep.c_str(), camera) || camera->sin_port == 0)
            return -1;
        return 0;
    }
    return -1;
}

bool punch_v2(int udp_fd, const std::string &relayid, int window_ms, bool answer,
              sockaddr_in *camera, bool *heard) {
    if (heard)
        *heard = false;
    char rid[256 * 6];
    if (xml_escape_attr(relayid.c_str(), rid, sizeof rid) < 0)
        return false;
    auto punch = [&](int req, int ack) {
        char buf[sizeof rid + 128];
        int n = mk_param(buf, sizeof buf,
                         "<param><code value=\"%d\" /><relayid value=\"%s\" /><req value=\"%d\" "
                         "/><ack value=\"%d\" /></param>\n",
                         CODE_PUNCH_V2, rid, req, ack);
        (void)sendto(udp_fd, buf, size_t(n), 0, reinterpret_cast<const sockaddr *>(camera),
                     sizeof *camera);
    };
    bool answered = false; // the camera answered our probe
    bool acked = false;    // we acknowledged a request of the camera's
    auto table = std::make_unique<ParamTable>();
    const int64_t end = viewer_now_ms() + window_ms;
    int64_t next = 0;
    for (int64_t now; (now = viewer_now_ms()) < end;) {
        if (answer && now >= next) {
            if (!answered)
                punch(0, 0);
            else if (!acked)
                punch(1, 0);
            next = now + 50;
        }
        std::string d;
        sockaddr_in from{};
        int wait = int(std::min(answer ? next : end, end) - now);
        if (!receive(udp_fd, wait, &d, &from) || d.empty() || kivlab::is_cloud_line(d))
            continue;
        param_decode(d.data(), int(d.size()));
        if (d[0] != '<')
            continue;
        table->ix = 0;
        parse_xml(d.data(), int(d.size()), table.get());
        char code[8] = "", r[4] = "", a[4] = "", id[256] = "";
        if (get_value(table.get(), "code.value", code, sizeof code) != 0 ||
            atoi(code) != CODE_PUNCH_V2 ||
            get_value(table.get(), "relayid.value", id, sizeof id) != 0 || relayid != id ||
            get_value(table.get(), "req.value", r, sizeof r) != 0 ||
            get_value(table.get(), "ack.value", a, sizeof a) != 0)
            continue;
        // The camera's NAT may show another endpoint than the server saw.
        *camera = from;
        if (heard)
            *heard = true;
        if (!answer)
            continue;
        if (strcmp(r, "0") == 0 && strcmp(a, "1") == 0) {
            answered = true;
        } else if (strcmp(r, "0") == 0) {
            punch(0, 1); // its probe: our answer also counts as our probe
        } else if (strcmp(r, "1") == 0) {
            answered = true;
            punch(1, 1);
            acked = true;
        }
    }
    return answer && answered && acked;
}

RelayJoinResult relay_join(const sockaddr_in &relay, const std::string &relayid, int timeout_ms,
                           int *fd, std::string *why) {
    const int64_t end = viewer_now_ms() + timeout_ms;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        *why = std::string("socket: ") + strerror(errno);
        return RELAY_UNREACHABLE;
    }
    auto fail = [&](RelayJoinResult r, const std::string &text) {
        close(s);
        *why = text;
        return r;
    };
    // Viewers write a message as more than one small frame (the start
    // message, then the command): Nagle's algorithm would hold the second
    // until the relay's delayed acknowledgement, some 40 ms.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s, reinterpret_cast<const sockaddr *>(&relay), sizeof relay) != 0 &&
        errno != EINPROGRESS)
        return fail(RELAY_UNREACHABLE, "relay " + endpoint_text(relay) + ": " + strerror(errno));
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t elen = sizeof err;
    if (poll(&p, 1, int(end - viewer_now_ms())) <= 0)
        return fail(RELAY_UNREACHABLE, "relay " + endpoint_text(relay) + ": connect timed out");
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err)
        return fail(RELAY_UNREACHABLE, "relay " + endpoint_text(relay) + ": " + strerror(err));
    const std::string line = "VIEW " + relayid + "\r\n";
    if (send(s, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
        return fail(RELAY_UNREACHABLE, "relay " + endpoint_text(relay) + ": line not sent");
    // Byte by byte: whatever follows the relay's line is the camera's.
    std::string got;
    while (got.empty() || got.back() != '\n') {
        pollfd q{s, POLLIN, 0};
        int left = int(end - viewer_now_ms());
        if (left <= 0 || poll(&q, 1, left) <= 0)
            return fail(RELAY_NO_CAMERA,
                        "relay " + endpoint_text(relay) + ": the camera did not join in time");
        char c;
        ssize_t n = recv(s, &c, 1, 0);
        if (n <= 0)
            return fail(RELAY_REFUSED, "relay " + endpoint_text(relay) + ": closed before pairing" +
                                           (got.empty() ? std::string() : " after '" + got + "'"));
        got += c;
        if (got.size() > 300)
            return fail(RELAY_REFUSED, "relay " + endpoint_text(relay) + ": line too long");
    }
    while (!got.empty() && (got.back() == '\n' || got.back() == '\r'))
        got.pop_back();
    if (got != "OK")
        return fail(RELAY_REFUSED, "relay " + endpoint_text(relay) + " refused: " + got);
    int flags = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
    *fd = s;
    return RELAY_JOINED;
}
