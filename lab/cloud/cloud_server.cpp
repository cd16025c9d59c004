#include "cloud/cloud_server.h"

#include "cloud/cloud_state.h"
#include "cloud/scripted_cloud.h"
#include "cloud/trigger_queue.h"
#include "cloud/viewer_protocol.h"
#include "common/clock.h"
#include "proto/message_codes.h"
#include "proto/param.h"
#include "rendezvous/stage2.h"
#include "support/endpoint.h"
#include "support/log_line.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

namespace kivlab {

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

long long wall_s() {
    return static_cast<long long>(time(nullptr));
}
long long mono_ms() {
    return static_cast<long long>(kiv_now_ms());
}

std::string endpoint(const sockaddr_in &a) {
    return dotted(a) + ":" + std::to_string(ntohs(a.sin_port));
}

bool same_endpoint(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string escaped(const std::string &s) {
    std::string out(s.size() * 6 + 1, '\0');
    xml_escape_attr(s.c_str(), out.data(), out.size());
    out.resize(strlen(out.c_str()));
    return out;
}

std::string random_hex(int bytes) {
    std::string out;
    FILE *f = fopen("/dev/urandom", "rb");
    for (int i = 0; i < bytes; ++i) {
        int b = f ? fgetc(f) : rand();
        char h[3];
        snprintf(h, sizeof h, "%02x", b & 0xff);
        out += h;
    }
    if (f)
        fclose(f);
    return out;
}

int udp_socket(in_addr ip, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = ip;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// "ip:port" into a socket address: dotted IPv4 and 1..65535 only.
bool parse_lan(const std::string &text, sockaddr_in *out) {
    sockaddr_in a{};
    return parse_endpoint(text.c_str(), &a) && a.sin_port != 0 && (*out = a, true);
}

struct Pending {
    sockaddr_in viewer{};
    long long since_ms = 0;
};

struct Cloud {
    CloudOptions opt;
    std::unique_ptr<CloudState> state;
    int cam_fd = -1, view_fd = -1, probe_fd = -1;
    std::map<std::string, std::pair<int, long long>> probes; // nonce -> mapped port, when
    std::map<std::string, Pending> pending;                  // relayid -> first-generation viewer
    std::unique_ptr<TriggerQueue> queue;
    std::map<std::string, std::string> flying_go; // camera -> the GO of its request in flight
    struct Trigger {
        std::string msg;
        sockaddr_in to{};
        std::string relayid;
    };
    std::map<std::string, Trigger> flying_trigger; // camera -> its request in flight, as sent

    void send_text(int fd, const sockaddr_in &to, const std::string &text) {
        (void)sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to);
    }

    void on_registration(const Datagram &d, const sockaddr_in &from) {
        std::string id = d.value("id.value").value_or("");
        std::string lanip = d.value("lanip.value").value_or("");
        int lanport = atoi(d.value("lanport.value").value_or("0").c_str());
        std::string status = opt.refuse.empty() ? "000" : opt.refuse;
        bool registered = false;
        if (!is_word(id, 19)) {
            logf("kivcloud: registration from %s without a usable id; answered 400",
                 endpoint(from).c_str());
            status = "400";
        } else if (opt.refuse.empty()) {
            CameraRecord c{id, dotted(from), ntohs(from.sin_port), lanip, lanport, wall_s()};
            if (!state->save(c)) {
                logf("kivcloud: cannot store camera %s; answered 500", id.c_str());
                status = "500";
            } else {
                logf("kivcloud: registered %s from %s (lan %s:%d)", id.c_str(),
                     endpoint(from).c_str(), shown(lanip).c_str(), lanport);
                registered = true;
            }
        } else {
            logf("kivcloud: refused registration of %s from %s with status %s", shown(id).c_str(),
                 endpoint(from).c_str(), status.c_str());
        }
        char out[256];
        int n = mk_param(out, sizeof out, "<param><status value=\"%s\" /></param>",
                         escaped(status).c_str());
        send_text(cam_fd, from, std::string(out, static_cast<size_t>(n)));
        // The camera reads its answer before it waits for a request.
        if (!registered)
            return;
        auto f = flying_trigger.find(id);
        if (f != flying_trigger.end() && same_endpoint(f->second.to, from))
            carry_out(queue->registered_again(id, mono_ms()));
        else
            carry_out(queue->heard(id, true, mono_ms()));
    }

    void on_ack(const Datagram &d, const sockaddr_in &from) {
        std::string relayid = d.value("relayid.value").value_or("");
        auto it = pending.find(relayid);
        if (it == pending.end()) {
            logf("kivcloud: CODE_TRG_ACK from %s for no pending request", endpoint(from).c_str());
            return;
        }
        CloudPeer peer{relayid, d.value("connip.value").value_or(""),
                       d.value("connport.value").value_or(""),
                       d.value("samelan.value").value_or("")};
        send_text(view_fd, it->second.viewer, format_peer(peer));
        logf("kivcloud: CODE_TRG_ACK from %s passed to viewer %s", endpoint(from).c_str(),
             endpoint(it->second.viewer).c_str());
        pending.erase(it);
    }

    // A keep-alive from a port no camera registered from: a router that
    // forgot its mappings gives the camera's socket a new one. It belongs
    // to the camera of that address whose triggers go unanswered, when
    // there is exactly one.
    std::optional<std::string> adopt(const sockaddr_in &from) {
        std::optional<CameraRecord> only;
        for (const CameraRecord &c : state->at_address(dotted(from))) {
            if (!queue->unsure(c.id))
                continue;
            if (only)
                return std::nullopt;
            only = c;
        }
        if (!only)
            return std::nullopt;
        logf("kivcloud: %s moved from %s:%d to %s", only->id.c_str(), only->ip.c_str(), only->port,
             endpoint(from).c_str());
        only->port = ntohs(from.sin_port);
        only->last_seen = wall_s();
        if (!state->save(*only))
            return std::nullopt;
        return only->id;
    }

    void on_camera_datagram(const char *buf, size_t n, const sockaddr_in &from) {
        static const unsigned char kKeepAlive[4] = {0x22, 0x16, 0x45, 0x80};
        if (n == 4 && memcmp(buf, kKeepAlive, 4) == 0) {
            auto id = state->touch(dotted(from), ntohs(from.sin_port), wall_s());
            bool moved = false;
            if (!id)
                moved = (id = adopt(from)).has_value();
            if (id) {
                logf("kivcloud: keep-alive from %s (%s)", endpoint(from).c_str(), id->c_str());
                carry_out(moved ? queue->moved(*id, mono_ms())
                                : queue->heard(*id, false, mono_ms()));
            } else {
                logf("kivcloud: keep-alive from %s, which never registered",
                     endpoint(from).c_str());
            }
            return;
        }
        Datagram d;
        d.raw.assign(buf, n);
        d.text = d.raw;
        if (!d.text.empty())
            param_decode(d.text.data(), static_cast<int>(d.text.size()));
        d.from = from;
        auto code = d.value("code.value");
        int c = code ? atoi(code->c_str()) : 0;
        if (c == CODE_REGISTER)
            on_registration(d, from);
        else if (c == CODE_TRG_ACK)
            on_ack(d, from);
        else if (c == CODE_HELLO)
            logf("kivcloud: hello from %s", endpoint(from).c_str());
        else
            logf("kivcloud: ignored %zu bytes from %s (code %s)", n, endpoint(from).c_str(),
                 code ? shown(*code).c_str() : "none");
    }

    void on_probe(const char *buf, size_t n, const sockaddr_in &from) {
        std::string nonce;
        if (!parse_probe(std::string(buf, n), &nonce)) {
            logf("kivcloud: bad probe from %s", endpoint(from).c_str());
            return;
        }
        if (probes.size() > 4096)
            probes.clear(); // a flood must not grow the table without end
        probes[nonce] = {ntohs(from.sin_port), mono_ms()};
        send_text(probe_fd, from, format_seen(from));
    }

    // The natweight a request gets: forced, or what the viewer's probe
    // shows (that probe is used up).
    int natweight_for(const ViewerWant &want, const CameraRecord &cam, const sockaddr_in &from,
                      bool gen2, bool samelan) {
        if (opt.natweight >= 0)
            return opt.natweight;
        int natweight = 0;
        auto p = want.nonce.empty() ? probes.end() : probes.find(want.nonce);
        // A mapping that changes with the destination port defeats punching.
        if (p != probes.end()) {
            if (p->second.first != ntohs(from.sin_port))
                natweight = STAGE2_RELAY_NATWEIGHT;
            probes.erase(p);
        }
        // A first-generation camera sends one punch and then commits to the
        // path the weight names, with no fallback. Its router rewriting the
        // registration's port is the only sign the server has of a mapping
        // that may change per destination, so such a camera goes to the
        // relay; second-generation punching finds out for itself.
        if (!gen2 && !samelan && cam.port != cam.lanport)
            natweight = STAGE2_RELAY_NATWEIGHT;
        return natweight;
    }

    // The CODE_TRG_V2 (or CODE_TRG) that sends the camera to the viewer.
    std::string camera_request(const CameraRecord &cam, const ViewerWant &want,
                               const sockaddr_in &from, bool gen2, bool samelan,
                               const std::string &relayid, int natweight) {
        const std::string relayip = dotted(opt.relay);
        const int relayport = ntohs(opt.relay.sin_port);
        char msg[4096];
        int len = mk_param(
            msg, sizeof msg,
            "<param><code value=\"%d\" /><devip value=\"%s\" /><devport value=\"%d\" /><reqip "
            "value=\"%s\" /><reqport value=\"%d\" /><connip value=\"%s\" /><connport "
            "value=\"%d\" /><samelan value=\"%d\" /><relayip value=\"%s\" /><relaydevport "
            "value=\"%d\" /><relayreqport value=\"%d\" /><relayid value=\"%s\" /><nettype "
            "value=\"%d\" /><natweight value=\"%d\" /><reqfwver value=\"%s\" /><delay "
            "value=\"%d\" /><relaytype value=\"%d\" /><punchingtime value=\"%d\" /></param>",
            gen2 ? CODE_TRG_V2 : CODE_TRG, escaped(cam.ip).c_str(), cam.port, dotted(from).c_str(),
            ntohs(from.sin_port), dotted(want.lan).c_str(), ntohs(want.lan.sin_port),
            samelan ? 1 : 0, relayip.c_str(), relayport, relayport, relayid.c_str(), 0, natweight,
            want.version.c_str(), 0, opt.relaytype, opt.punchingtime);
        return std::string(msg, static_cast<size_t>(len));
    }

    void on_viewer(const char *buf, size_t n, const sockaddr_in &from) {
        auto refuse = [&](const std::string &why) {
            logf("kivcloud: viewer %s: %s", endpoint(from).c_str(), why.c_str());
            send_text(view_fd, from, format_err(why));
        };
        ViewerWant want;
        std::string why;
        if (!parse_want(std::string(buf, n), &want, &why))
            return refuse(why);
        const std::string &id = want.camera;
        auto cam = state->find(id);
        if (!cam) {
            logf("kivcloud: viewer %s asked for unknown camera %s", endpoint(from).c_str(),
                 id.c_str());
            send_text(view_fd, from, format_unknown(id));
            return;
        }
        if (wall_s() - cam->last_seen > opt.presence_s) {
            logf("kivcloud: viewer %s asked for %s, offline for %llds", endpoint(from).c_str(),
                 id.c_str(), wall_s() - cam->last_seen);
            send_text(view_fd, from, format_offline(id));
            return;
        }

        QueuedViewer v{from, want};
        carry_out(queue->want(v, (wall_s() - cam->last_seen) * 1000, mono_ms()));
    }

    void carry_out(const std::vector<QueueAction> &actions) {
        for (const QueueAction &a : actions) {
            const std::string viewer = endpoint(a.viewer.from);
            switch (a.kind) {
            case QueueAction::SEND:
                send_request(a.viewer);
                break;
            case QueueAction::REPEAT:
                if (auto it = flying_trigger.find(a.camera); it != flying_trigger.end()) {
                    send_text(cam_fd, it->second.to, it->second.msg);
                    logf("kivcloud: %s still waits at %s, where its request went: "
                         "the request of viewer %s sent again, relayid %s",
                         a.camera.c_str(), endpoint(it->second.to).c_str(), viewer.c_str(),
                         it->second.relayid.c_str());
                }
                break;
            case QueueAction::RESEND:
                if (auto it = flying_go.find(a.camera); it != flying_go.end())
                    send_text(view_fd, a.viewer.from, it->second);
                logf("kivcloud: viewer %s asked again for %s: its request is in flight",
                     viewer.c_str(), a.camera.c_str());
                break;
            case QueueAction::WAIT:
                send_text(view_fd, a.viewer.from, format_wait(a.camera, a.ahead));
                logf("kivcloud: viewer %s waits for %s, %d ahead", viewer.c_str(), a.camera.c_str(),
                     a.ahead);
                break;
            case QueueAction::LOST:
                logf("kivcloud: %s: the request of viewer %s had no registration in time, lost%s",
                     a.camera.c_str(), viewer.c_str(),
                     a.held ? "; requests held until the camera shows itself" : "");
                break;
            case QueueAction::GONE:
                logf("kivcloud: viewer %s gave up waiting for %s", viewer.c_str(),
                     a.camera.c_str());
                break;
            case QueueAction::FULL:
                send_text(view_fd, a.viewer.from, format_full(a.camera, a.ahead));
                logf("kivcloud: viewer %s refused: %d already wait for %s", viewer.c_str(), a.ahead,
                     a.camera.c_str());
                break;
            }
        }
    }

    // The request goes to the camera's endpoint as it stands now, which a
    // registration since the viewer asked may have moved.
    void send_request(const QueuedViewer &v) {
        const sockaddr_in &from = v.from;
        const ViewerWant &want = v.want;
        const std::string &id = want.camera, &version = want.version;
        auto cam = state->find(id);
        if (!cam) {
            send_text(view_fd, from, format_unknown(id));
            return;
        }
        const bool gen2 = version >= "030000";
        const bool samelan = dotted(from) == cam->ip;
        const int natweight = natweight_for(want, *cam, from, gen2, samelan);
        std::string relayid = random_hex(8);
        const std::string msg = camera_request(*cam, want, from, gen2, samelan, relayid, natweight);
        sockaddr_in camera{};
        std::string cam_ep = cam->ip + ":" + std::to_string(cam->port);
        if (!parse_lan(cam_ep, &camera)) {
            logf("kivcloud: stored endpoint of %s is unusable", id.c_str());
            send_text(view_fd, from, format_err("stored endpoint of " + id + " is unusable"));
            return;
        }

        CloudGo go{gen2 ? 2 : 1,     relayid,
                   cam_ep,           shown(cam->lanip) + ":" + std::to_string(cam->lanport),
                   samelan,          endpoint(opt.relay),
                   natweight,        opt.relaytype,
                   opt.punchingtime, endpoint(from)};
        // The viewer hears first where to punch; the camera starts at once.
        flying_go[id] = format_go(go);
        send_text(view_fd, from, flying_go[id]);
        send_text(cam_fd, camera, msg);
        flying_trigger[id] = {msg, camera, relayid};
        if (!gen2)
            pending[relayid] = {from, mono_ms()};
        logf("kivcloud: viewer %s (version %s) for %s at %s: %s sent, relayid %s, natweight %d",
             endpoint(from).c_str(), version.c_str(), id.c_str(), cam_ep.c_str(),
             gen2 ? "CODE_TRG_V2" : "CODE_TRG", relayid.c_str(), natweight);
    }

    void expire() {
        long long now = mono_ms();
        carry_out(queue->tick(now));
        for (auto it = pending.begin(); it != pending.end();)
            it = now - it->second.since_ms > 60000 ? pending.erase(it) : std::next(it);
        for (auto it = probes.begin(); it != probes.end();)
            it = now - it->second.second > 60000 ? probes.erase(it) : std::next(it);
    }

    int run() {
        // Benches read the camera's cycle (a request sent, its next
        // registration) from these lines.
        log_stamp_us = kiv_now_us;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        state = std::make_unique<CloudState>(opt.state_path);
        QueueLimits limits;
        limits.trigger_ms =
            opt.lost_after_ms >= 0 ? opt.lost_after_ms : trigger_bound_ms(opt.punchingtime);
        queue = std::make_unique<TriggerQueue>(limits);
        if (!state->ok()) {
            logf("kivcloud: cannot open the state %s: %s", opt.state_path.c_str(),
                 state->error().c_str());
            return 1;
        }
        cam_fd = udp_socket(opt.listen, kCloudPort);
        view_fd = cam_fd < 0 ? -1 : udp_socket(opt.listen, opt.viewer_port);
        probe_fd = view_fd < 0 ? -1 : udp_socket(opt.listen, opt.viewer_port + 1);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &opt.listen, ip, sizeof ip);
        if (probe_fd < 0) {
            logf("kivcloud: cannot bind %s (ports %d, %d, %d): %s", ip, kCloudPort, opt.viewer_port,
                 opt.viewer_port + 1, strerror(errno));
            return 1;
        }
        logf("kivcloud: listening on %s:%d (cameras), %s:%d and %s:%d (viewers); relay %s", ip,
             kCloudPort, ip, opt.viewer_port, ip, opt.viewer_port + 1, endpoint(opt.relay).c_str());
        std::unique_ptr<char[]> buf(new char[65536]);
        while (!g_stop) {
            pollfd p[3] = {{cam_fd, POLLIN, 0}, {view_fd, POLLIN, 0}, {probe_fd, POLLIN, 0}};
            // A lost trigger or a viewer that gave up is noticed on time.
            long long due = queue->next_deadline();
            long long wait_ms = due < 0 ? 1000 : std::min(1000LL, std::max(0LL, due - mono_ms()));
            int r = kiv_wait_or_signal(p, 3, kiv_deadline_after_ms(wait_ms));
            if (r < 0 && errno != EINTR) {
                logf("kivcloud: poll: %s", strerror(errno));
                break;
            }
            expire();
            for (int i = 0; r > 0 && i < 3; ++i) {
                if (!(p[i].revents & POLLIN))
                    continue;
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = recvfrom(p[i].fd, buf.get(), 65535, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &fl);
                if (n < 0)
                    continue;
                size_t len = static_cast<size_t>(n);
                if (i == 0)
                    on_camera_datagram(buf.get(), len, from);
                else if (i == 1)
                    on_viewer(buf.get(), len, from);
                else
                    on_probe(buf.get(), len, from);
            }
        }
        logf("kivcloud: stopping");
        close(cam_fd);
        close(view_fd);
        close(probe_fd);
        return 0;
    }
};

} // namespace

int run_cloud(const CloudOptions &opt) {
    Cloud c;
    c.opt = opt;
    return c.run();
}

} // namespace kivlab
