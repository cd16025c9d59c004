// Two engines in two processes talk through the lossy relay: what one
// writes arrives intact and in order at the other although datagrams are
// lost, duplicated and reordered in both directions. Loopback UDP only.
#include "common/settings.h"
#include "isolation/child.h"
#include "lossy_relay/lossy_relay.h"
#include "tcpou_interop/engine_io.h"
#include "tcpou_interop/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

using namespace kivtest;

namespace {

constexpr size_t kBytes = 460800;
constexpr const char *kCameraAddr = "10.0.0.1";
constexpr const char *kViewerAddr = "10.0.0.2";

// The camera listens on 65432 for the viewer's control connection and
// later connects to the viewer's 65433, as sessions do.
// Each end's send schedule, as a deployment sets it.
struct Schedules {
    const char *camera, *viewer;
};

void PrintTo(const Schedules &s, std::ostream *os) {
    *os << "camera " << s.camera << ", viewer " << s.viewer;
}

bool use_schedule(const char *schedule) {
    char err[256] = "";
    if (kiv_setting_set("transport_schedule", schedule, err, sizeof err) != 0) {
        ADD_FAILURE() << err;
        return false;
    }
    return true;
}

int camera(int fd, const sockaddr_in &link_peer, const char *schedule) {
    if (!use_schedule(schedule))
        return 1;
    TcpouSocket *control = engine_start(fd, ipv4(kCameraAddr, 0), link_peer);
    if (!control)
        return 1;
    sockaddr_in any = ipv4("0.0.0.0", 65432);
    tcpou_bind(control, &any);
    tcpou_listen(control, 1);
    sockaddr_in peer;
    socklen_t len;
    if (tcpou_accept(control, &peer, &len) != 0) {
        ADD_FAILURE() << "camera: accept";
        return 1;
    }
    double t0 = now_s();
    if (!engine_receive(control, kBytes, 11))
        return 1;
    fprintf(stderr, "camera: %zu bytes received in %.1f s\n", kBytes, now_s() - t0);
    TcpouSocket *data = engine_connect(ipv4(kViewerAddr, 65433));
    if (!data) {
        ADD_FAILURE() << "camera: connect to 65433";
        return 1;
    }
    t0 = now_s();
    if (!engine_send(data, kBytes, 12))
        return 1;
    char done = 0;
    EXPECT_EQ(tcpou_read(data, &done, 1), 1) << "viewer's receipt";
    EXPECT_EQ(done, 'k');
    fprintf(stderr, "camera: %zu bytes sent in %.1f s\n", kBytes, now_s() - t0);
    tcpou_close(data);
    // The close's FIN and reset go out once each and may be lost; while the
    // engine keeps running, a segment the viewer sends on the closed
    // connection is answered with a reset, so the viewer still learns of
    // the end. Wait here until the viewer closes the control connection
    // (or a lost close of its own makes this time out).
    int wait_ms = 5000;
    tcpou_ioctl(control, TCPOU_OPT_READ_TIMEOUT, &wait_ms);
    char byte;
    EXPECT_LE(tcpou_read(control, &byte, 1), 0);
    tcpou_close(control);
    return 0;
}

int viewer(int fd, const sockaddr_in &link_peer, const char *schedule) {
    if (!use_schedule(schedule))
        return 1;
    TcpouSocket *data_listen = engine_start(fd, ipv4(kViewerAddr, 0), link_peer);
    if (!data_listen)
        return 1;
    // The listen time-out is taken at listen time and must outlast the
    // first transfer.
    set_timeouts(data_listen, 60000);
    sockaddr_in any = ipv4("0.0.0.0", 65433);
    tcpou_bind(data_listen, &any);
    tcpou_listen(data_listen, 1);
    TcpouSocket *control = engine_connect(ipv4(kCameraAddr, 65432));
    if (!control) {
        ADD_FAILURE() << "viewer: connect to 65432";
        return 1;
    }
    if (!engine_send(control, kBytes, 11))
        return 1;
    // The accept wait keeps ticking the engine, so the tail of what was
    // just written is still retransmitted as needed.
    sockaddr_in peer;
    socklen_t len;
    if (tcpou_accept(data_listen, &peer, &len) != 0) {
        ADD_FAILURE() << "viewer: accept on 65433";
        return 1;
    }
    if (!engine_receive(data_listen, kBytes, 12))
        return 1;
    EXPECT_EQ(tcpou_write(data_listen, "k", 1), 1);
    // The camera closes once it has the receipt.
    char byte;
    EXPECT_EQ(tcpou_read(data_listen, &byte, 1), 0) << "end of stream";
    tcpou_close(data_listen);
    tcpou_close(control);
    return 0;
}

class TcpouLoss : public ::testing::TestWithParam<Schedules> {};

// An older viewer's engine keeps the classic schedule; ours may meet it.
INSTANTIATE_TEST_SUITE_P(Schedules, TcpouLoss,
                         ::testing::Values(Schedules{"fast", "fast"}, Schedules{"fast", "classic"},
                                           Schedules{"classic", "fast"}),
                         [](const ::testing::TestParamInfo<Schedules> &i) {
                             return std::string(i.param.camera) + "_camera_" + i.param.viewer +
                                    "_viewer";
                         });

TEST_P(TcpouLoss, IntactAndInOrderThroughLossDuplicationAndReordering) {
    const Schedules sched = GetParam();
    double t0 = now_s();
    sockaddr_in cam_addr, view_addr;
    int cam_fd = udp_socket(&cam_addr), view_fd = udp_socket(&view_addr);
    LossyRelayConfig cfg = {};
    cfg.a_local = ipv4("127.0.0.1", 0);
    cfg.b_local = ipv4("127.0.0.1", 0);
    cfg.a_peer = cam_addr;
    cfg.b_peer = view_addr;
    cfg.rates[LOSSY_A_TO_B] = cfg.rates[LOSSY_B_TO_A] = LossyRates{0.05, 0.01, 0.01};
    cfg.seed = 20260;
    LossyRelay *relay = lossy_relay_create(&cfg);
    ASSERT_NE(relay, nullptr);
    sockaddr_in to_cam_side = lossy_relay_address(relay, 0);
    sockaddr_in to_view_side = lossy_relay_address(relay, 1);

    pid_t cam = spawn([&] { return camera(cam_fd, to_cam_side, sched.camera); });
    pid_t view = spawn([&] { return viewer(view_fd, to_view_side, sched.viewer); });
    close(cam_fd);
    close(view_fd);
    std::atomic<bool> stop{false};
    std::thread relay_thread([&] {
        while (!stop)
            lossy_relay_run(relay, 50);
    });
    EXPECT_EQ(wait_child(view, 240), 0) << "viewer process";
    EXPECT_EQ(wait_child(cam, 10), 0) << "camera process";
    stop = true;
    relay_thread.join();
    LossyRelayStats st;
    lossy_relay_stats(relay, &st);
    for (int d = 0; d < 2; d++) {
        fprintf(stderr, "relay %s: %llu received, %llu dropped, %llu duplicated, %llu reordered\n",
                d ? "viewer->camera" : "camera->viewer", (unsigned long long)st.received[d],
                (unsigned long long)st.dropped[d], (unsigned long long)st.duplicated[d],
                (unsigned long long)st.reordered[d]);
        // The faults really happened, in both directions.
        EXPECT_GT(st.dropped[d], 0u);
        EXPECT_GT(st.duplicated[d], 0u);
        EXPECT_GT(st.reordered[d], 0u);
    }
    lossy_relay_destroy(relay);
    fprintf(stderr, "camera %s, viewer %s: %.1f s\n", sched.camera, sched.viewer, now_s() - t0);
}

} // namespace
