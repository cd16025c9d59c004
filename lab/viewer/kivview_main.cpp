// kivview: the lab's viewer. Asks kivcloud for a camera, punches towards it
// or joins it on kivrelay, and runs one command over the session; or runs
// it on a stream tunnel given directly (--tunnel, --tunnel-fd):
//
//   kivview --cloud ADDR[:PORT] --camera ID [--viewer-version V] [--mode auto|p2p|relay]
//           [--user U] [--password-env VAR] [--timeout S] [-v] COMMAND
//   COMMAND: get PATH [-o FILE] [--repeat N] [--interval MS]
//            | proxy [--http PORT] [--rtsp PORT] | talk FILE
//
// A request the camera shows no sign of having had (no answer, no punch,
// not on the relay) is asked again, up to three requests in all.
//
// Standard error carries kivview's own lines only; -v adds those of the
// session codec and the transport it runs on.
//
// After the command one summary line goes to standard error. Exit statuses:
// 0 served; 2 bad command line; 3 camera unknown or offline (or no cloud
// answer); 4 punching failed and no relay allowed; 5 relay refused or
// unreachable; 6 the session ended early or answered badly.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cloud/viewer_protocol.h"
#include "common/diag.h"
#include "viewer/kivview.h"
#include "viewer/kivview_options.h"
#include "viewer/kivview_serve.h"
#include "viewer/reach_policy.h"
#include "support/command_line.h"
#include "support/endpoint.h"
#include "viewer/old_viewer.h"
#include "viewer/rendezvous_client.h"
#include "viewer/tunnel_paths.h"

namespace {

using namespace kivview;

// The UDP socket the viewer asks and punches from, on the address that
// leads to the cloud server.
int viewer_socket(const sockaddr_in &cloud) {
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (probe < 0 ||
        connect(probe, reinterpret_cast<const sockaddr *>(&cloud), sizeof cloud) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        if (probe >= 0)
            close(probe);
        return -1;
    }
    close(probe);
    local.sin_port = 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// The path reach_camera found.
struct Reached {
    bool p2p = false;
    sockaddr_in camera{}; // p2p: where the camera's datagrams come from
    int relay_fd = -1;    // otherwise: the relay's connection
};

// What the approach of one GO brings: the camera's endpoint and whether
// it showed itself; the punching figures go into *s.
ApproachResult meet(int udp, const kivlab::CloudGo &go, Approach approach, int wait_ms, Summary *s,
                    sockaddr_in *camera) {
    ApproachResult r;
    const int64_t tgo = viewer_now_ms();
    if (approach == Approach::WAIT_PEER) {
        r.met = cloud_wait_peer(udp, go.relayid, wait_ms, camera) == 0;
        if (r.met)
            s->punch_ms = long(viewer_now_ms() - tgo);
    } else if (approach == Approach::LISTEN) {
        punch_v2(udp, go.relayid, camera_window_ms(go), false, camera);
        s->punch_ms = long(viewer_now_ms() - tgo);
    } else if (approach == Approach::PUNCH) {
        r.met = punch_v2(udp, go.relayid, camera_window_ms(go), true, camera, &r.heard);
        s->punch_ms = long(viewer_now_ms() - tgo);
    }
    return r;
}

// Asks the cloud server for the camera and follows its GO to a path,
// asking again while the camera shows no sign of a request. -1 with *r the
// path, or the status that ends the run.
//
// One lost datagram on the way (the request to the camera, or its answer
// to the server) loses the whole exchange, and the camera takes a request
// only once: hence the new requests, each with a new relay id.
int reach_camera(const Options &o, int udp, Summary *s, Reached *r) {
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt == kAttempts;
        kivlab::CloudGo go;
        std::string why;
        CloudAskResult asked = cloud_ask(udp, o.cloud, o.camera, o.version, o.mode == Mode::RELAY,
                                         o.timeout_ms, &go, &why);
        Decision d;
        if (asked != CLOUD_GO) {
            d = after_ask(asked, o.camera, why);
        } else {
            s->punch = "skipped";
            s->punch_ms = 0;
            r->camera = kivlab::go_endpoint(go.samelan ? go.camlan : go.camera);
            const Approach approach = approach_for(go, o.mode);
            ApproachResult met =
                meet(udp, go, approach, attempt_wait_ms(attempt, o.timeout_ms), s, &r->camera);
            s->punch = punch_outcome(go, approach, met);
            d = after_approach(go, o.mode, approach, met, last);
        }
        if (d.next == Next::JOIN_RELAY) {
            RelayJoinResult j =
                relay_join(kivlab::go_endpoint(go.relay), go.relayid,
                           attempt_wait_ms(attempt, o.timeout_ms), &r->relay_fd, &why);
            d = after_relay(j, why, last);
        }
        switch (d.next) {
        case Next::ASK_AGAIN:
            fprintf(stderr, "kivview: %s; asking again (%d of %d)\n", d.says.c_str(), attempt + 1,
                    kAttempts);
            continue;
        case Next::FAIL:
            s->path = d.path;
            fprintf(stderr, "kivview: %s\n", d.says.c_str());
            return d.status;
        default:
            r->p2p = d.next == Next::P2P;
            return -1;
        }
    }
}

// A newer viewer's peer-to-peer stream tunnel: the kernel's TCP over a TUN
// bridge when root, else (or with --engine) our engine.
int serve_tunnel_p2p(const Options &o, int udp, const sockaddr_in &camera, int64_t t0, Summary *s) {
    TunnelPath tp;
    int r = geteuid() == 0 && !o.engine
                ? tunnel_path_tun(&tp, udp, camera, o.tunnel_addr, o.timeout_ms)
                : tunnel_path_engine(&tp, udp, camera, o.tunnel_addr, o.timeout_ms);
    // The engine installs its own handlers; ours stay in charge.
    install_signal_handlers();
    int status = EXIT_SESSION;
    if (r != 0)
        fprintf(stderr, "kivview: %s\n", tp.why.c_str());
    else
        status = run_tunnel(o, tp.fd, t0, s);
    tunnel_path_close(&tp);
    return status;
}

// The tunnel's far end is the camera's already: no rendezvous.
[[noreturn]] void run_direct(const Options &o, Summary *s) {
    s->path = "direct";
    const int64_t t0 = viewer_now_ms();
    int fd = o.tunnel_fd;
    if (o.have_tunnel) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            connect(fd, reinterpret_cast<const sockaddr *>(&o.tunnel), sizeof o.tunnel) != 0) {
            fprintf(stderr, "kivview: tunnel %s: %s\n", endpoint_text(o.tunnel).c_str(),
                    strerror(errno));
            finish(*s, EXIT_SESSION);
        }
    }
    const bool newer = newer_viewer(o);
    int status = newer ? run_tunnel(o, fd, t0, s) : EXIT_USAGE;
    if (!newer)
        fprintf(stderr, "kivview: a tunnel needs a viewer version of 030000 or later\n");
    close(fd);
    finish(*s, status);
}

// Through the cloud server: a path to the camera, then the command on it.
[[noreturn]] void run_rendezvous(const Options &o, Summary *s) {
    int udp = viewer_socket(o.cloud);
    if (udp < 0) {
        fprintf(stderr, "kivview: no UDP socket towards %s: %s\n", endpoint_text(o.cloud).c_str(),
                strerror(errno));
        finish(*s, EXIT_CAMERA);
    }
    const int64_t t0 = viewer_now_ms();
    Reached r;
    if (int status = reach_camera(o, udp, s, &r); status >= 0) {
        close(udp);
        finish(*s, status);
    }
    const bool newer = newer_viewer(o);
    int status;
    if (r.p2p) {
        s->path = "p2p";
        status = newer ? serve_tunnel_p2p(o, udp, r.camera, t0, s)
                       : run_old_p2p(o, udp, r.camera, t0, s);
    } else {
        s->path = "relay";
        status = newer ? run_tunnel(o, r.relay_fd, t0, s) : run_old_relay(o, r.relay_fd, t0, s);
        close(r.relay_fd);
    }
    close(udp);
    finish(*s, status);
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (int status = parse_options(argc, argv, &o); status >= 0)
        return status;
    // The codec's and the transport's lines are for whoever debugs a
    // session; a person or script that asked for one answer wants only
    // ours (about fifty of theirs come with every get).
    if (!o.verbose) {
        kiv_diag_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (kiv_diag_fd < 0) {
            fprintf(stderr, "kivview: /dev/null: %s\n", strerror(errno));
            return EXIT_SESSION;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    install_signal_handlers();
    Summary s;
    s.version = o.version;
    if (o.direct())
        run_direct(o, &s);
    run_rendezvous(o, &s);
}
