#include "rendezvous/punch.h"

#include "common/diag.h"
#include "common/globals.h"
#include "proto/message_codes.h"
#include "rendezvous/cloud_source.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Monotonic rather than calendar time: a clock step by NTP during the
// window must neither stretch it nor cut it short. Only differences of
// these readings are ever used.
void system_now(struct timeval *tv) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
}

long long monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void system_sleep_ms(int ms) {
    if (ms <= 0)
        return;
    struct timespec left {
        ms / 1000, static_cast<long>(ms % 1000) * 1000000L
    };
    // SIGCHLD from ending sessions must not shorten the pause.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int system_wait_readable(int fd, int timeout_ms) {
    long long deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        struct pollfd p {
            fd, POLLIN, 0
        };
        long long left = deadline - monotonic_ms();
        int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// A text of the request (the cloud server's words) for a diagnostic line.
template <size_t N> std::string shown(const char (&text)[N]) {
    return kiv_escape(std::string_view(text, strnlen(text, N)));
}

// The three CODE_PUNCH_V2 forms; they differ only in req and ack.
enum class Punch { Probe, ProbeAnswer, Request };

struct Exchange {
    int sock;
    PunchRequest *req;
    bool target_ok; // reqip:reqport is a usable IPv4 destination
    sockaddr_in target;
    bool gotProbe = false, gotReq = false, gotAck = false;
    int selfCnt = 0, peerCnt = 0;
    sockaddr_in last_skipped{}; // for the operator's line at the window's end
};

bool make_target(const PunchRequest &req, sockaddr_in &out) {
    memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    if (inet_pton(AF_INET, req.reqip, &out.sin_addr) != 1)
        return false;
    char *end = nullptr;
    long port = strtol(req.reqport, &end, 10);
    if (end == req.reqport || *end != '\0' || port < 1 || port > 65535)
        return false;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

void send_punch(Exchange &x, Punch kind) {
    if (!x.target_ok)
        return;
    // Sized for the longest relayid after escaping, so the message is
    // never cut into broken XML.
    char relayid[sizeof x.req->relayid * 6];
    xml_escape_attr(x.req->relayid, relayid, sizeof relayid);
    static constexpr const char *kFormats[] = {
        "<param><code value=\"%d\" /><relayid value=\"%s\" /><req value=\"0\" /><ack value=\"0\" "
        "/></param>\n",
        "<param><code value=\"%d\" /><relayid value=\"%s\" /><req value=\"0\" /><ack value=\"1\" "
        "/></param>\n",
        "<param><code value=\"%d\" /><relayid value=\"%s\" /><req value=\"1\" /><ack value=\"0\" "
        "/></param>\n",
    };
    char buf[sizeof relayid + 128];
    int n;
    switch (kind) {
    case Punch::Probe:
        n = mk_param(buf, sizeof buf, kFormats[0], CODE_PUNCH_V2, relayid);
        break;
    case Punch::ProbeAnswer:
        n = mk_param(buf, sizeof buf, kFormats[1], CODE_PUNCH_V2, relayid);
        break;
    default:
        n = mk_param(buf, sizeof buf, kFormats[2], CODE_PUNCH_V2, relayid);
        break;
    }
    // Lost datagrams are what the repetition within the window is for.
    (void)sendto(x.sock, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&x.target),
                 sizeof x.target);
}

void send_step(Exchange &x) {
    if (!x.gotProbe) {
        send_punch(x, Punch::Probe);
        x.selfCnt++;
    }
    if (x.gotReq && !x.gotAck) {
        send_punch(x, Punch::Request);
        x.peerCnt++;
    }
}

// Whether from is where the viewer's datagrams come from now.
bool from_viewer(const Exchange &x, const sockaddr_in &from) {
    return x.target_ok && from.sin_addr.s_addr == x.target.sin_addr.s_addr &&
           from.sin_port == x.target.sin_port;
}

constexpr int kSkipped = -1;

// Handles one flattened datagram from from. Returns 0, kSkipped for a
// third host's datagram that is not the viewer's, or the number of the
// check that makes the attempt be abandoned. Only the viewer and the
// cloud server may end the attempt: anyone can reach the registration
// port, and a LAN host (or any host, behind an endpoint-independent
// filter) must not be able to stop every direct session.
int handle_datagram(Exchange &x, const ParamTable *table, const sockaddr_in &from, bool known) {
    auto fail = [known](int line) { return known ? line : kSkipped; };
    char code[6];
    if (get_value(table, "code.value", code, sizeof code) != 0)
        return fail(865);
    int c = atoi(code);
    if (c != CODE_TRG_V2 && c != CODE_PUNCH_V2 && c != CODE_HELLO)
        return fail(871);
    if (c != CODE_PUNCH_V2)
        return known ? 0 : kSkipped; // the server repeating itself, or its greeting

    char relayid[256];
    if (get_value(table, "relayid.value", relayid, sizeof relayid) != 0)
        return fail(879);
    if (strncmp(relayid, x.req->relayid, 256) != 0)
        return fail(886);

    // From here on the datagram is the viewer's, wherever it came from:
    // its NAT may have given it another address or port than the request
    // said.
    PunchRequest &req = *x.req;
    char src[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
    int src_port = ntohs(from.sin_port);
    if (strcmp(src, req.reqip) != 0) {
        kiv_diag("<%d>changed IP: %s ==> %s\n", 892, shown(req.reqip).c_str(), src);
        snprintf(req.reqip, sizeof req.reqip, "%s", src);
        snprintf(req.samelan, sizeof req.samelan, "0");
    }
    if (src_port != atoi(req.reqport)) {
        kiv_diag("<%d>changed Port: %s ==> %d\n", 899, shown(req.reqport).c_str(), src_port);
        snprintf(req.reqport, sizeof req.reqport, "%d", src_port);
    }
    x.target_ok = make_target(req, x.target);

    char r[4], a[4];
    if (get_value(table, "req.value", r, sizeof r) != 0)
        return 906;
    if (get_value(table, "ack.value", a, sizeof a) != 0)
        return 913;
    if (strcmp(r, "0") == 0) {
        x.gotProbe = true;
        send_punch(x, Punch::ProbeAnswer);
        x.selfCnt++;
    } else if (strcmp(r, "1") == 0) {
        x.gotReq = true;
        if (strcmp(a, "1") == 0)
            x.gotAck = true;
    }
    return 0;
}

void note_skipped(Exchange &x, const sockaddr_in &from) {
    x.req->skipped++;
    x.last_skipped = from;
}

// Said once as the window ends, so an operator sees that someone else
// was talking to the registration port while a viewer was punching.
void report_skipped(const Exchange &x) {
    if (x.req->skipped == 0)
        return;
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &x.last_skipped.sin_addr, ip, sizeof ip);
    kiv_diag("<%d>skipped %d datagrams from other hosts than the viewer and the cloud server "
             "(the last from %s:%d)\n",
             __LINE__, x.req->skipped, ip, ntohs(x.last_skipped.sin_port));
}

// 64 bits: a 32-bit time_t times 1000 overflows after 25 days of uptime.
long long elapsed_ms(const timeval &start, const timeval &now) {
    return (static_cast<long long>(now.tv_sec) - start.tv_sec) * 1000 +
           (static_cast<long long>(now.tv_usec) - start.tv_usec) / 1000;
}

} // namespace

extern "C" {

struct RendezvousClock rendezvous_clock = {system_now, system_sleep_ms, system_wait_readable};

void rendezvous_clock_reset(void) {
    rendezvous_clock = {system_now, system_sleep_ms, system_wait_readable};
}

enum PunchResult punch_hole(int sock, struct PunchRequest *req, struct ParamTable *table) {
    if (!req || !table) {
        kiv_diag("<%d>error line: %d\n", __LINE__, __LINE__);
        return PUNCH_ABANDONED;
    }
    req->skipped = 0;
    Exchange x{sock, req, false, {}};
    x.target_ok = make_target(*req, x.target);
    if (!x.target_ok)
        kiv_diag("<%d>unusable requester address %s:%s, waiting for the viewer\n", __LINE__,
                 shown(req->reqip).c_str(), shown(req->reqport).c_str());

    // The first probes open our NAT's mapping towards the viewer but die
    // two hops out, before they can trip the viewer's NAT.
    int ttl = 0;
    socklen_t ttl_len = sizeof ttl;
    bool have_ttl = getsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, &ttl_len) == 0;
    int low = 2;
    setsockopt(sock, IPPROTO_IP, IP_TTL, &low, sizeof low);
    send_punch(x, Punch::Probe);
    rendezvous_clock.sleep_ms(50);
    send_punch(x, Punch::Probe);
    rendezvous_clock.sleep_ms(50);
    if (have_ttl)
        setsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);

    kiv_diag("<%d>handle CODE_TRG_V2....\n", 814);
    struct timeval start {};
    rendezvous_clock.now(&start);

    char buf[8192 + 1];
    for (;;) {
        struct timeval now {};
        rendezvous_clock.now(&now);
        if (elapsed_ms(start, now) > req->punchingtime)
            break;
        send_step(x);
        if (rendezvous_clock.wait_readable(sock, 50) <= 0) {
            send_step(x);
            continue;
        }
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n =
            recvfrom(sock, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0)
            continue;
        bool known = from_viewer(x, from) ||
                     kiv_from_cloud(reinterpret_cast<sockaddr *>(&from), from_len, &req->server);
        buf[n] = '\0'; // an empty datagram reads as not XML
        param_decode(buf, static_cast<int>(n));
        if (buf[0] != '<') {
            kiv_diag("<%d>it's not xml!?\n", 854);
            if (!known)
                note_skipped(x, from);
            continue;
        }
        table->ix = 0;
        parse_xml(buf, static_cast<int>(n), table);
        int line = handle_datagram(x, table, from, known);
        if (line == kSkipped) {
            note_skipped(x, from);
        } else if (line != 0) {
            report_skipped(x);
            kiv_diag("<%d>error line: %d\n", line, line);
            return PUNCH_ABANDONED;
        }
        send_step(x);
    }

    report_skipped(x);
    kiv_diag("<%d>timeout.... let's check the result... (punchingtime:%d)\n", 821,
             req->punchingtime);
    if (x.gotProbe && x.gotReq && x.gotAck) {
        kiv_diag("<%d>############# UDP Hole Punshing succeed! #############\n", 973);
        kiv_diag("<%d>selfCnt:%d peerCnt:%d\n", 974, x.selfCnt, x.peerCnt);
        return PUNCH_PUNCHED;
    }
    kiv_diag("<%d>############# UDP Hole Punshing failed! ############# %d %d %d\n", 963,
             x.gotProbe ? 1 : 0, x.gotReq ? 1 : 0, x.gotAck ? 1 : 0);
    if (req->relaytype == 0) {
        // Only this request is dropped: ending the main process here would
        // take the camera off the cloud until something restarts it.
        kiv_diag("<%d>p2p only. Don't do relay. exit..\n", 965);
        return PUNCH_NO_RELAY;
    }
    kiv_diag("<%d>selfCnt:%d peerCnt:%d\n", 968, x.selfCnt, x.peerCnt);
    kiv_diag("<%d>let's go relay...\n", 969);
    relayMode = 1;
    return PUNCH_RELAY;
}

} // extern "C"
