// Packet-level harness: the engine on one loopback UDP socket, the test as
// its peer on another, and a fake clock whose waits advance simulated time.
#pragma once

#include "common/diag.h"
#include "tcpou/clock.h"
#include "tcpou/engine.h"
#include "tcpou/link.h"
#include "tcpou/tcpou.h"
#include "tcpou/wire.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tcpou_test {

// Engine-level addresses; the UDP link always has its peer bound, so these
// never become real destinations.
constexpr uint32_t kLocal = 0x0A000001; // 10.0.0.1
constexpr uint32_t kPeer = 0x0A000002;  // 10.0.0.2
constexpr uint16_t kPeerPort = 40000;

// The functions given to tcpou_clock take no object, so the clock's state is static and outlives a
// test; install() has to set it back before the engine first reads the time.
struct FakeClock {
    static inline uint64_t us = 0;
    static inline int64_t wall = 1000000;
    // Runs whenever the engine would block; may send datagrams as the peer.
    static inline std::function<void()> on_wait;
    static inline int waits = 0;

    static uint64_t now_us() { return us; }
    static int64_t wall_seconds() { return wall; }
    static int wait_input(int fd, int wake_fd, int timeout_ms) {
        ++waits;
        auto readable = [fd] {
            pollfd p{fd, POLLIN, 0};
            return poll(&p, 1, 0) > 0;
        };
        // The hook runs only when there is nothing to read, and the socket is looked at again
        // after it, so a datagram the hook sends is seen before any simulated time passes.
        if (readable())
            return 1;
        if (on_wait) {
            on_wait();
            if (readable())
                return 1;
        }
        // At least 1 ms passes even for a zero time-out, or a loop that waits for a deadline would
        // not end. A negative one moves the clock by 1000 ms.
        us += static_cast<uint64_t>(timeout_ms < 0 ? 1000 : std::max(timeout_ms, 1)) * 1000u;
        (void)wake_fd;
        return 0;
    }
    static void install() {
        us = 5'000'000'000ull; // far from 0, like a real clock
        wall = 1000000;
        on_wait = nullptr;
        waits = 0;
        tcpou_clock = {now_us, wall_seconds, wait_input};
    }
};

// One datagram the engine sent.
struct Rx {
    std::vector<uint8_t> raw;
    tcpou::Segment seg() const {
        tcpou::Segment s;
        tcpou::parse_segment(raw, s);
        return s;
    }
    uint16_t flags() const { return seg().flags; }
    uint32_t seq() const { return seg().seq; }
    uint32_t ack() const { return seg().ack; }
    size_t len() const { return seg().payload.size(); }
};

// The engine keeps its state in process-wide variables, so each fixture test starts and ends with
// this reset. Dropping conn_list frees nothing: the records still belong to whoever allocated
// them.
inline void reset_engine_globals() {
    _mss = 1200;
    my_ip_addr = 0;
    start_time = 0;
    sock_inactive = 0;
    debug_on = 0;
    conn_list = nullptr;
    tcp_initialized = 0;
    ip_ident = 0;
    timer_next = 0;
    tick_busy = 0;
    reset_next = 0;
    tcp_rx_malformed = 0;
    tcp_rx_stale_reset = 0;
    tcp_port_next[0] = tcp_port_next[1] = 0;
    // The cases written for the original timings run under them; the fast
    // schedule's tests choose it themselves.
    tcp_schedule = TCP_SCHEDULE_CLASSIC;
    link_peer_addr = 0;
    link_peer_port = 0;
}

inline int udp_on(uint32_t addr_host, sockaddr_in *out) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr_host);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    // Port 0 let the kernel choose a free one; only this call tells the caller which.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    if (out)
        *out = a;
    return fd;
}

struct ConnDeleter {
    // A record must leave the engine's list before its storage goes.
    void operator()(TcpConnection *c) const {
        // The record may be off the list already, as when a test called tcp_unthread itself, so it
        // is taken off only when found. The walk stops there because c no longer leads through the
        // list.
        for (TcpConnection *p = conn_list; p; p = p->next)
            if (p == c) {
                tcp_unthread(c);
                break;
            }
        free(c);
    }
};
using ConnPtr = std::unique_ptr<TcpConnection, ConnDeleter>;
inline ConnPtr new_conn() {
    // calloc pairs with the deleter's free and starts the fields at zero.
    return ConnPtr(static_cast<TcpConnection *>(calloc(1, sizeof(TcpConnection))));
}

class EngineTest : public ::testing::Test {
  protected:
    int efd = -1, pfd = -1, diag_fd = -1;
    sockaddr_in eaddr{}, paddr{};

    // The globals and the clock come before tcp_init, which would otherwise start on the state and
    // time of the previous test. The peer's socket must be bound before its address goes to
    // _eth_bind, in network byte order.
    void SetUp() override {
        reset_engine_globals();
        FakeClock::install();
        efd = udp_on(INADDR_LOOPBACK, &eaddr);
        pfd = udp_on(INADDR_LOOPBACK, &paddr);
        ASSERT_GE(efd, 0);
        ASSERT_GE(pfd, 0);
        char path[] = "/tmp/tcpou_diag_XXXXXX";
        diag_fd = mkstemp(path);
        // The open descriptor keeps the unlinked file alive, so it disappears with the last close,
        // even after a crash.
        unlink(path);
        kiv_diag_fd = diag_fd;
        tcp_init(efd, kLocal);
        _eth_bind(paddr.sin_addr.s_addr, paddr.sin_port);
    }

    void TearDown() override {
        // The hook may refer to locals of a test body that has already returned, so it goes first.
        // The shutdown then runs while the sockets and the fake clock are still in place.
        FakeClock::on_wait = nullptr;
        tcp_shutdown();
        reset_engine_globals();
        tcpou_clock_reset();
        kiv_diag_fd = -1;
        close(efd);
        close(pfd);
        close(diag_fd);
    }

    // Everything written to the diagnostics so far.
    std::string diag() const {
        std::string out;
        char buf[4096];
        off_t off = 0;
        ssize_t n;
        // pread leaves the file offset alone, so later diagnostics still go to the end and diag()
        // can be called repeatedly.
        while ((n = pread(diag_fd, buf, sizeof buf, off)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return out;
    }

    void advance(uint32_t ms) { FakeClock::us += static_cast<uint64_t>(ms) * 1000u; }
    // Ticks once per simulated millisecond.
    void run_for(uint32_t ms, TcpConnection *c = nullptr) {
        // Ticking at each step rather than once after a jump lets a timer fire in the millisecond
        // it is due.
        for (uint32_t i = 0; i < ms; ++i) {
            advance(1);
            tcp_tick(c);
        }
    }

    tcpou::SegmentFields from_peer(uint16_t dport, uint16_t flags, uint32_t seq, uint32_t ack,
                                   uint16_t sport = kPeerPort) {
        tcpou::SegmentFields f;
        f.src = kPeer;
        f.dst = kLocal;
        f.sport = sport;
        f.dport = dport;
        f.flags = flags;
        f.seq = seq;
        f.ack = ack;
        f.window = 4096;
        return f;
    }

    void send_raw(const std::vector<uint8_t> &d, int fd = -1) {
        ssize_t n = sendto(fd < 0 ? pfd : fd, d.data(), d.size(), 0,
                           reinterpret_cast<const sockaddr *>(&eaddr), sizeof eaddr);
        ASSERT_EQ(n, static_cast<ssize_t>(d.size()));
    }

    static std::vector<uint8_t> packet(const tcpou::SegmentFields &f) {
        std::vector<uint8_t> d(tcpou::kMaxPacket + tcpou::kTrailerLen, 0);
        int total = tcpou::build_segment(d.data(), f);
        // Packet plus trailer, but not below the minimum datagram size; the zero-filled buffer
        // supplies the padding.
        d.resize(static_cast<size_t>(std::max(total + tcpou::kTrailerLen, tcpou::kMinDatagram)));
        return d;
    }

    void send(const tcpou::SegmentFields &f) { send_raw(packet(f)); }

    std::optional<Rx> recv() {
        pollfd p{pfd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return std::nullopt;
        Rx r;
        r.raw.resize(2048);
        ssize_t n = ::recv(pfd, r.raw.data(), r.raw.size(), 0);
        if (n < 0)
            return std::nullopt;
        r.raw.resize(static_cast<size_t>(n));
        return r;
    }

    std::vector<Rx> recv_all() {
        std::vector<Rx> out;
        while (auto r = recv())
            out.push_back(*r);
        return out;
    }

    // A listener on port that has completed a handshake with the peer.
    ConnPtr accepted(uint16_t port = 65432, uint32_t peer_isn = 1000) {
        ConnPtr c = new_conn();
        tcp_listen(c.get(), port, 0, 0, nullptr, 0);
        send(from_peer(port, TCP_FLAG_SYN, peer_isn, 0));
        tcp_tick(c.get());
        auto synack = recv();
        EXPECT_TRUE(synack.has_value());
        // Each SYN takes one sequence number, so both sides go on from their first number plus
        // one; seq_num still holds the engine's SYN number until this segment is handled.
        send(from_peer(port, TCP_FLAG_ACK, peer_isn + 1, c->seq_num + 1));
        tcp_tick(c.get());
        EXPECT_EQ(c->state, TCP_ESTABLISHED);
        recv_all();
        return c;
    }

    // An active open to the peer that the peer has answered.
    ConnPtr connected(uint32_t peer_isn = 5000) {
        ConnPtr c = new_conn();
        tcp_open(c.get(), 0, kPeer, kPeerPort, nullptr);
        auto syn = recv();
        EXPECT_TRUE(syn.has_value());
        // tcp_open was given port 0 and chose one itself, so the answer must go to the port in the
        // record.
        send(from_peer(c->local_port, TCP_FLAG_SYN | TCP_FLAG_ACK, peer_isn, c->seq_num + 1));
        tcp_tick(c.get());
        EXPECT_EQ(c->state, TCP_ESTABLISHED);
        recv_all();
        return c;
    }
};

} // namespace tcpou_test
