// The transport against the Linux kernel's TCP: the engine runs in a child
// process, the kernel's sockets sit on a TUN interface, and the bridge
// carries the engine's datagrams in and the kernel's packets out. Each test
// runs in a network namespace of its own.
#include "common/settings.h"
#include "isolation/child.h"
#include "platform/tun_bridge.h"
#include "tcpou/tcpou.h"
#include "tcpou_interop/engine_io.h"
#include "tcpou_interop/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kivtest;

namespace {

constexpr const char *kIf = "kivtcpou0";
constexpr const char *kEngineAddr = "10.77.0.2";
constexpr size_t kMegabyte = 1 << 20;

// ---- kernel side ----

class BridgeThread {
  public:
    explicit BridgeThread(KivTunBridge *b)
        : b_(b), t_([this] {
              while (!stop_)
                  if (kiv_tun_bridge_run(b_, 20) < 0)
                      break;
          }) {}
    ~BridgeThread() {
        stop_ = true;
        t_.join();
        kiv_tun_bridge_destroy(b_);
    }

  private:
    KivTunBridge *b_;
    std::atomic<bool> stop_{false};
    std::thread t_;
};

int kernel_socket() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, kIf, strlen(kIf)) != 0)
        ADD_FAILURE() << "SO_BINDTODEVICE: " << strerror(errno);
    timeval tv = {30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return s;
}

int kernel_listen(uint16_t port) {
    int s = kernel_socket();
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = ipv4("0.0.0.0", port);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0)
        ADD_FAILURE() << "listen " << port << ": " << strerror(errno);
    return s;
}

int kernel_accept(int ls) {
    sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    int c = accept4(ls, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
        ADD_FAILURE() << "accept: " << strerror(errno);
        return -1;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, kEngineAddr);
    timeval tv = {30, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return c;
}

bool kernel_send(int fd, size_t total, uint32_t seed) {
    std::vector<uint8_t> buf(16384);
    for (size_t off = 0; off < total;) {
        size_t n = std::min(buf.size(), total - off);
        fill_pattern(buf.data(), n, off, seed);
        for (size_t done = 0; done < n;) {
            ssize_t w = send(fd, buf.data() + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) {
                ADD_FAILURE() << "kernel send at " << off + done << ": " << strerror(errno);
                return false;
            }
            done += static_cast<size_t>(w);
        }
        off += n;
    }
    return true;
}

bool kernel_receive(int fd, size_t total, uint32_t seed) {
    std::vector<uint8_t> buf(16384);
    for (size_t off = 0; off < total;) {
        ssize_t n = recv(fd, buf.data(), std::min(buf.size(), total - off), 0);
        if (n <= 0) {
            ADD_FAILURE() << "kernel recv " << n << " at " << off << " of " << total << ": "
                          << strerror(errno);
            return false;
        }
        long bad = check_pattern(buf.data(), static_cast<size_t>(n), off, seed);
        if (bad >= 0) {
            ADD_FAILURE() << "byte " << off + static_cast<size_t>(bad) << " damaged";
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// Sets up engine process, bridge and interface in the current (fresh)
// namespace, runs kernel_side with the bridge running in a thread, and
// returns the engine's exit status combined with the kernel side's.
int with_engine(const std::function<int(TcpouSocket *)> &engine_side,
                const std::function<int(Signal &)> &kernel_side, const char *schedule = "fast") {
    sockaddr_in engine_addr, bridge_addr;
    int engine_fd = udp_socket(&engine_addr);
    int bridge_fd = udp_socket(&bridge_addr);
    Signal ready;
    pid_t engine = spawn([&] {
        close(bridge_fd);
        if (!ready.wait(10000)) {
            ADD_FAILURE() << "kernel side never got ready";
            return 1;
        }
        char err[256] = "";
        if (kiv_setting_set("transport_schedule", schedule, err, sizeof err) != 0) {
            ADD_FAILURE() << err;
            return 1;
        }
        TcpouSocket *s = engine_start(engine_fd, ipv4(kEngineAddr, 0), bridge_addr);
        return s ? engine_side(s) : 1;
    });
    close(engine_fd);
    KivTunBridgeConfig cfg = {};
    cfg.if_name = kIf;
    cfg.udp_fd = bridge_fd;
    cfg.peer = engine_addr;
    // Sockets bound to the interface would reach the engine without a
    // route, but the kernel's reset for a closed port is sent by no socket
    // and needs one.
    cfg.remote_addr = ipv4(kEngineAddr, 0).sin_addr.s_addr;
    KivTunBridge *b = kiv_tun_bridge_create(&cfg);
    if (!b) {
        ADD_FAILURE() << "bridge";
        wait_child(engine, 1);
        return 1;
    }
    int kernel_rc;
    {
        BridgeThread thread(b);
        kernel_rc = kernel_side(ready);
        int engine_rc = wait_child(engine, 120);
        EXPECT_EQ(engine_rc, 0) << "engine process";
        kernel_rc |= engine_rc != 0;
    }
    close(bridge_fd);
    return kernel_rc;
}

class KernelInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_net_admin())
            GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for namespaces and TUN interfaces";
    }
};

// A kernel client on the engine's 65432, then the engine on the kernel's
// 65433: a megabyte each way on each, and both orderly closes.
int megabytes_both_ways(const char *schedule) {
    return with_engine(
        [](TcpouSocket *ls) {
            sockaddr_in any = ipv4("0.0.0.0", 65432);
            tcpou_bind(ls, &any);
            tcpou_listen(ls, 1);
            sockaddr_in peer = {};
            socklen_t len = 0;
            if (tcpou_accept(ls, &peer, &len) != 0) {
                ADD_FAILURE() << "tcpou_accept";
                return 1;
            }
            EXPECT_EQ(len, 16u);
            EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
            double t0 = now_s();
            if (!engine_receive(ls, kMegabyte, 1) || !engine_send(ls, kMegabyte, 2))
                return 1;
            fprintf(stderr, "engine: 2 MB on 65432 in %.2f s\n", now_s() - t0);
            // The kernel half-closes: all data, then end of stream.
            uint8_t byte;
            EXPECT_EQ(tcpou_read(ls, &byte, 1), 0) << "end of stream after the kernel's FIN";
            tcpou_close(ls);

            TcpouSocket *s = engine_connect(ipv4("127.0.0.1", 65433));
            if (!s) {
                ADD_FAILURE() << "tcpou_connect to the kernel's 65433";
                return 1;
            }
            t0 = now_s();
            if (!engine_send(s, kMegabyte, 3) || !engine_receive(s, kMegabyte, 4))
                return 1;
            fprintf(stderr, "engine: 2 MB on 65433 in %.2f s\n", now_s() - t0);
            tcpou_close(s); // nothing queued: the kernel sees FIN, end of stream
            return 0;
        },
        [](Signal &ready) {
            int ls = kernel_listen(65433);
            ready.post();
            int c = kernel_socket();
            sockaddr_in engine = ipv4(kEngineAddr, 65432);
            if (connect(c, reinterpret_cast<sockaddr *>(&engine), sizeof engine) != 0) {
                ADD_FAILURE() << "connect to the engine's 65432: " << strerror(errno);
                return 1;
            }
            if (!kernel_send(c, kMegabyte, 1) || !kernel_receive(c, kMegabyte, 2))
                return 1;
            shutdown(c, SHUT_WR);
            char byte;
            // The engine answers our FIN with its own at once.
            EXPECT_EQ(recv(c, &byte, 1, 0), 0) << strerror(errno);
            close(c);

            int a = kernel_accept(ls);
            if (a < 0)
                return 1;
            if (!kernel_receive(a, kMegabyte, 3) || !kernel_send(a, kMegabyte, 4))
                return 1;
            ssize_t n = recv(a, &byte, 1, 0);
            EXPECT_EQ(n, 0) << "expected end of stream, got " << n << " " << strerror(errno);
            close(a);
            close(ls);
            return 0;
        },
        schedule);
}

TEST_F(KernelInterop, MegabyteEachWayAndOrderlyClose) {
    for (const char *schedule : {"fast", "classic"})
        EXPECT_EQ(0, run_in_netns([schedule] { return megabytes_both_ways(schedule); }, 180))
            << schedule;
}

// Resets both ways, and a refused connection.
int resets() {
    return with_engine(
        [](TcpouSocket *unused) {
            tcpou_close(unused);
            // Refused: the kernel answers the SYN to a closed port with a
            // reset, long before the 20 s open time-out.
            double t0 = now_s();
            EXPECT_EQ(engine_connect(ipv4("127.0.0.1", 65434)), nullptr)
                << "connect to a closed port";
            EXPECT_LT(now_s() - t0, 5.0) << "refusal not seen";

            // The kernel resets the connection: read reports it, poll too.
            TcpouSocket *s = engine_connect(ipv4("127.0.0.1", 65433));
            if (!s) {
                ADD_FAILURE() << "connect";
                return 1;
            }
            TcpouPollItem item = {s, 1, 0};
            EXPECT_EQ(tcpou_poll(&item, 1, 15000), 1);
            EXPECT_EQ(item.revents & TCPOU_POLLIN, TCPOU_POLLIN);
            uint8_t buf[16];
            EXPECT_EQ(tcpou_read(s, buf, sizeof buf), 0) << "read after the kernel's reset";
            tcpou_close(s);

            // The engine resets: the kernel sees ECONNRESET.
            s = engine_connect(ipv4("127.0.0.1", 65433));
            if (!s) {
                ADD_FAILURE() << "second connect";
                return 1;
            }
            EXPECT_EQ(tcpou_write(s, "ping", 4), 4);
            EXPECT_EQ(tcpou_read(s, buf, 4), 4); // the kernel's "pong"
            tcpou_shutdown();
            return 0;
        },
        [](Signal &ready) {
            int ls = kernel_listen(65433);
            ready.post();
            int a = kernel_accept(ls);
            if (a < 0)
                return 1;
            linger lg = {1, 0};
            setsockopt(a, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            close(a); // reset

            a = kernel_accept(ls);
            if (a < 0)
                return 1;
            char buf[8];
            EXPECT_EQ(recv(a, buf, sizeof buf, 0), 4);
            EXPECT_EQ(send(a, "pong", 4, 0), 4);
            errno = 0;
            ssize_t n = recv(a, buf, sizeof buf, 0);
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, ECONNRESET) << strerror(errno);
            close(a);
            close(ls);
            return 0;
        });
}

TEST_F(KernelInterop, ResetsBothWaysAndRefusal) {
    EXPECT_EQ(0, run_in_netns(resets, 120));
}

} // namespace
