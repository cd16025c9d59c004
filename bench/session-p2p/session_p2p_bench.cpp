// 120 KB answers fetched back to back through a newer viewer's
// peer-to-peer session (the viewer's kernel TCP on a TUN bridge of its
// own, the camera's kernel TCP behind the session's tunnel interface, the
// stream tunnel to lighttpd) and the same fetches straight from lighttpd,
// in one run inside a network namespace of the benchmark's own.
//
//   session-p2p-bench [--seconds N]
// Prints direct_bps=, session_bps=, ratio=.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "camera_web/camera_web.h"
#include "common/diag.h"
#include "common/globals.h"
#include "common/settings.h"
#include "netns/netns.h"
#include "proto/p2p_conn.h"
#include "session/relay_connection.h"
#include "support/lab_process.h"
#include "tun_viewer.h"

namespace {

constexpr size_t kAnswer = 120 * 1024;

int udp_bound(sockaddr_in *a) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    *a = {};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *a;
    bind(fd, reinterpret_cast<sockaddr *>(a), sizeof *a);
    getsockname(fd, reinterpret_cast<sockaddr *>(a), &len);
    return fd;
}

// Bytes per second of whole 120 KB answers fetched back to back for
// seconds, each on a fresh connection; -1 when a fetch fails.
double fetch_rate(uint16_t port, int seconds) {
    const std::string req =
        "GET /blob/answer HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n";
    int64_t start = kivlab::now_ms();
    int64_t end = start + seconds * 1000;
    uint64_t bytes = 0;
    while (kivlab::now_ms() < end) {
        std::string resp;
        if (camera_web_fetch(port, req, &resp, 10000) != 0 || resp.size() < kAnswer) {
            fprintf(stderr, "fetch through port %u failed (%zu bytes)\n", port, resp.size());
            return -1;
        }
        bytes += kAnswer;
    }
    return double(bytes) * 1000.0 / double(kivlab::now_ms() - start);
}

} // namespace

int main(int argc, char **argv) {
    int seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!strcmp(argv[i], "--seconds"))
            seconds = atoi(argv[i + 1]);
    if (geteuid() != 0) {
        fprintf(stderr, "session-p2p-bench: needs root (network namespace, TUN)\n");
        return 2;
    }
    std::string err;
    if (kivlab::netns_enter_new(&err) != 0) {
        fprintf(stderr, "session-p2p-bench: namespace: %s\n", err.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    CameraWebServer web;
    if (!web.ok) {
        fprintf(stderr, "session-p2p-bench: lighttpd did not start\n");
        return 1;
    }
    std::string answer(kAnswer, '\0');
    for (size_t i = 0; i < answer.size(); ++i)
        answer[i] = char('a' + i % 26);
    camera_web_put(web.web, "blob/answer", answer);

    sockaddr_in viewer, camera;
    int vfd = udp_bound(&viewer);
    close(udp_bound(&camera));
    P2pConn conn;
    p2p_conn_init(&conn);
    p2p_conn_set_text(conn.reqfwver, sizeof conn.reqfwver, "030000");
    p2p_conn_set_text(conn.localIp, sizeof conn.localIp, "127.0.0.1");
    p2p_conn_set_text(conn.peerIp, sizeof conn.peerIp, "127.0.0.1");
    std::string lp = std::to_string(ntohs(camera.sin_port));
    std::string pp = std::to_string(ntohs(viewer.sin_port));
    p2p_conn_set_text(conn.localPort, sizeof conn.localPort, lp.c_str());
    p2p_conn_set_text(conn.peerPort, sizeof conn.peerPort, pp.c_str());

    fflush(stdout);
    pid_t session = fork();
    if (session == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2); // the session's diagnostics are not the figure
        kiv_setting_set("tunnel_driver", "tun", nullptr, 0);
        relayMode = 0;
        ipcamHttpPort = web.web.port;
        _exit(run_session(&conn));
    }
    TunViewer v;
    int rc = 1;
    if (tun_viewer_start(&v, vfd, camera, 8000) != 0) {
        fprintf(stderr, "session-p2p-bench: viewer did not connect\n%s", v.log.c_str());
    } else {
        double direct = fetch_rate(web.web.port, seconds);
        double through = fetch_rate(v.http_port, seconds);
        if (direct > 0 && through > 0) {
            printf("direct_bps=%.0f\nsession_bps=%.0f\nratio=%.2f\n", direct, through,
                   through / direct);
            rc = 0;
        }
    }
    close(vfd);
    tun_viewer_stop(&v);
    kill(session, SIGTERM);
    waitpid(session, nullptr, 0);
    return rc;
}
