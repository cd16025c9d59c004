// Newer viewers end to end: the session process (run_session, stage3, the
// tunnel interface or the relay connection, the stream tunnel) between the
// lab viewer and the camera's real servers, lighttpd and the GStreamer
// RTSP server; curl and ffprobe as the viewer's clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "camera_rtsp/camera_rtsp.h"
#include "camera_web/camera_web.h"
#include "common/globals.h"
#include "common/settings.h"
#include "proto/p2p_conn.h"
#include "proto/param.h"
#include "session/relay_connection.h"
#include "isolation/child.h"
#include "session_process.h"
#include "support/lab_process.h"
#include "tcpou_interop/netns.h"
#include "tun_viewer.h"

namespace {

void fill(P2pConn *c, const char *version, uint16_t local_port, uint16_t peer_port) {
    p2p_conn_init(c);
    p2p_conn_set_text(c->reqfwver, sizeof c->reqfwver, version);
    p2p_conn_set_text(c->localIp, sizeof c->localIp, "127.0.0.1");
    p2p_conn_set_text(c->peerIp, sizeof c->peerIp, "127.0.0.1");
    std::string lp = std::to_string(local_port), pp = std::to_string(peer_port);
    p2p_conn_set_text(c->localPort, sizeof c->localPort, lp.c_str());
    p2p_conn_set_text(c->peerPort, sizeof c->peerPort, pp.c_str());
}

// What a viewer gets through a working session.
void expect_camera_reachable(uint16_t http_port, uint16_t rtsp_port) {
    std::string want;
    ASSERT_TRUE(camera_web_media("snapshot.jpg", &want));
    std::string got = curl_get(http_port, "/snapshot.jpg");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "snapshot differs";
    EXPECT_NE(ffprobe_codec_types(rtsp_port).find("video"), std::string::npos)
        << "no video stream through the session";
}

TEST(NewerViewerP2p, SnapshotAndStreamThroughTheTunnelInterface) {
    if (!kivtest::have_net_admin())
        GTEST_SKIP() << "needs root";
    int rc = kivtest::run_in_netns(
        [] {
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            CameraWebServer web;
            CameraRtspServer rtsp;
            if (!web.ok || !rtsp.ok) {
                ADD_FAILURE() << "camera servers did not start";
                return 1;
            }
            sockaddr_in vaddr;
            int vfd = kivtest::udp_socket(&vaddr);
            sockaddr_in caddr;
            close(kivtest::udp_socket(&caddr));
            P2pConn conn;
            fill(&conn, "1.2#030000", ntohs(caddr.sin_port), ntohs(vaddr.sin_port));
            SessionProcess s;
            session_start(&s, [&] {
                kiv_setting_set("tunnel_driver", "tun", nullptr, 0);
                relayMode = 0;
                ipcamHttpPort = web.web.port;
                ipcamRtspPort = rtsp.rtsp.port;
                return run_session(&conn);
            });
            EXPECT_TRUE(session_wait_diag(s, "forwarded by process ", 5000)) << session_diag(s);
            std::string diag = session_diag(s);
            const std::string name = diag_value(diag, "<1762>add tunnel ok, inferface name: ");
            pid_t fwd = atoi(diag_value(diag, "forwarded by process ").c_str());
            EXPECT_NE(if_nametoindex(name.c_str()), 0u) << diag;

            TunViewer v;
            EXPECT_EQ(tun_viewer_start(&v, vfd, caddr, 8000), 0) << v.log << session_diag(s);
            close(vfd);
            if (v.pid > 0) {
                // The forwarder's own address for the viewer, not the one
                // the viewer's TCP uses inside the tunnel.
                EXPECT_TRUE(session_wait_diag(s, "<1811>connected from 240.", 3000))
                    << session_diag(s);
                expect_camera_reachable(v.http_port, v.rtsp_port);
            }
            // The viewer goes: the tunnel ends, the interface and its
            // forwarder with it, and the session process returns.
            tun_viewer_stop(&v);
            EXPECT_EQ(session_wait(&s, 20000), 0) << session_diag(s);
            diag = session_diag(s);
            EXPECT_NE(diag.find("<1829>do_nettypeD end\n"), std::string::npos) << diag;
            EXPECT_EQ(if_nametoindex(name.c_str()), 0u) << name << " outlived the session";
            EXPECT_TRUE(waitpid(fwd, nullptr, WNOHANG) == fwd || process_over(fwd))
                << "forwarder " << fwd << " outlived the session";
            return 0;
        },
        150);
    EXPECT_EQ(rc, 0);
}

// A relay server for tests: takes the camera's connection, checks its
// handshake line, then joins it to the viewer's connection.
struct TestRelay {
    int camera_listen = -1, viewer_listen = -1;
    uint16_t camera_port = 0, viewer_port = 0;
    std::string expected_line; // plain
    std::string line_seen;     // as decoded
    int first_byte = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    TestRelay() {
        camera_listen = kivlab::listen_loopback(&camera_port);
        viewer_listen = kivlab::listen_loopback(&viewer_port);
    }
    ~TestRelay() {
        stop = true;
        if (thread.joinable())
            thread.join();
        close(camera_listen);
        close(viewer_listen);
    }

    static int accept_within(int l, int ms) {
        pollfd pf = {l, POLLIN, 0};
        return poll(&pf, 1, ms) == 1 ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    }

    void run() {
        thread = std::thread([this] {
            int cam = accept_within(camera_listen, 10000);
            if (cam < 0)
                return;
            std::string line;
            // Exactly the line's bytes come first; nothing more until the
            // viewer is joined.
            while (line.size() < expected_line.size()) {
                pollfd pf = {cam, POLLIN, 0};
                if (poll(&pf, 1, 5000) != 1)
                    break;
                char c[64];
                ssize_t n = recv(cam, c, std::min(sizeof c, expected_line.size() - line.size()), 0);
                if (n <= 0)
                    break;
                line.append(c, size_t(n));
            }
            if (!line.empty())
                first_byte = static_cast<unsigned char>(line[0]);
            param_decode(line.data(), int(line.size()));
            line_seen = line;
            int view = accept_within(viewer_listen, 10000);
            if (view < 0) {
                close(cam);
                return;
            }
            char buf[65536];
            while (!stop) {
                pollfd pf[2] = {{cam, POLLIN, 0}, {view, POLLIN, 0}};
                if (poll(pf, 2, 200) <= 0)
                    continue;
                bool done = false;
                for (int i = 0; i < 2 && !done; ++i) {
                    if (!pf[i].revents)
                        continue;
                    ssize_t n = recv(pf[i].fd, buf, sizeof buf, 0);
                    if (n <= 0 || send(pf[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n)
                        done = true;
                }
                if (done)
                    break;
            }
            close(view);
            close(cam);
        });
    }
};

TEST(NewerViewerRelay, TunnelOverTheTestRelay) {
    CameraWebServer web;
    CameraRtspServer rtsp;
    ASSERT_TRUE(web.ok && rtsp.ok) << "camera servers did not start";
    TestRelay relay;
    ASSERT_GE(relay.camera_listen, 0);
    relay.expected_line = "<d&CAM1&R123\r\n\r\n";
    relay.run();
    P2pConn conn;
    fill(&conn, "030100", 1, 1);
    p2p_conn_set_text(conn.relayIp, sizeof conn.relayIp, "127.0.0.1");
    std::string rp = std::to_string(relay.camera_port);
    p2p_conn_set_text(conn.relayPort, sizeof conn.relayPort, rp.c_str());
    p2p_conn_set_text(conn.relayId, sizeof conn.relayId, "R123");
    SessionProcess s;
    ASSERT_EQ(session_start(&s,
                            [&] {
                                relayMode = 1;
                                snprintf(ID, sizeof ID, "CAM1");
                                ipcamHttpPort = web.web.port;
                                ipcamRtspPort = rtsp.rtsp.port;
                                return run_session(&conn);
                            }),
              0);
    uint16_t http = 0, rtsp_port = 0;
    pid_t viewer = start_kivview_proxy(
        {"--tunnel", "127.0.0.1:" + std::to_string(relay.viewer_port)}, &http, &rtsp_port);
    ASSERT_GT(viewer, 0) << session_diag(s);
    expect_camera_reachable(http, rtsp_port);
    kivlab::stop_child(viewer, 3000);
    EXPECT_EQ(session_wait(&s, 40000), 0) << session_diag(s);
    const std::string diag = session_diag(s);
    EXPECT_EQ(relay.line_seen, relay.expected_line);
    EXPECT_GE(relay.first_byte, 61);
    EXPECT_LE(relay.first_byte, 67);
    EXPECT_NE(diag.find("<1829>do_nettypeD end\n"), std::string::npos) << diag;
}

} // namespace
