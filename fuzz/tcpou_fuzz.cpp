// Arbitrary datagrams into the engine's tick while a listening and an
// established connection (with data queued both ways) are present.
//
// Input: [schedule: odd = classic] then records of [clock advance, 10 ms
// units][length, 2 bytes][datagram].
#include "common/diag.h"
#include "tcpou/clock.h"
#include "tcpou/engine.h"
#include "tcpou/link.h"
#include "tcpou/wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint32_t kLocal = 0x0A000001, kPeer = 0x0A000002;
constexpr uint16_t kPeerPort = 40000;

uint64_t g_us = 0;
uint64_t now_us() {
    return g_us;
}
int64_t wall_s() {
    return 3599;
}
int no_wait(int, int, int ms) {
    g_us += static_cast<uint64_t>(ms < 0 ? 1 : ms) * 1000u;
    return 0;
}

int efd = -1, pfd = -1;
sockaddr_in eaddr{};

int udp_loopback(sockaddr_in *out) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    *out = a;
    return fd;
}

void to_engine(const uint8_t *d, size_t n) {
    sendto(pfd, d, n, 0, reinterpret_cast<const sockaddr *>(&eaddr), sizeof eaddr);
}

void drain_peer() {
    uint8_t buf[2048];
    while (recv(pfd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

void peer_segment(uint16_t flags, uint32_t seq, uint32_t ack, const uint8_t *payload, size_t n) {
    uint8_t pkt[1514] = {};
    tcpou::SegmentFields f;
    f.src = kPeer;
    f.dst = kLocal;
    f.sport = kPeerPort;
    f.dport = 65432;
    f.flags = flags;
    f.seq = seq;
    f.ack = ack;
    f.window = 4096;
    f.payload = tcpou::Bytes(payload, n);
    int total = tcpou::build_segment(pkt, f);
    to_engine(pkt, static_cast<size_t>(total + 14 < 60 ? 60 : total + 14));
}

void check(const TcpConnection *c) {
    if (c->rx_len < 0 || c->rx_len > TCP_BUF_SIZE || c->tx_len < 0 || c->tx_len > TCP_BUF_SIZE)
        __builtin_trap();
}

TcpConnection est, lis;

void fresh_engine() {
    tcp_shutdown();
    conn_list = nullptr;
    timer_next = reset_next = 0;
    tick_busy = 0;
    g_us = 1'000'000'000;
    tcp_init(efd, kLocal);
    sockaddr_in paddr{};
    socklen_t len = sizeof paddr;
    getsockname(pfd, reinterpret_cast<sockaddr *>(&paddr), &len);
    _eth_bind(paddr.sin_addr.s_addr, paddr.sin_port);

    tcp_listen(&est, 65432, 0, 0, nullptr, 0);
    g_us += 5000;
    peer_segment(TCP_FLAG_SYN, 1000, 0, nullptr, 0);
    tcp_tick(&est);
    peer_segment(TCP_FLAG_ACK, 1001, est.seq_num + 1, nullptr, 0);
    tcp_tick(&est);
    static uint8_t filler[3000];
    tcp_write(&est, filler, sizeof filler);
    peer_segment(TCP_FLAG_ACK | TCP_FLAG_PSH, 1001, est.seq_num, filler, 700);
    tcp_tick(&est);
    tcp_listen(&lis, 65431, 0, 0, nullptr, 30000);
    drain_peer();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        kiv_diag_fd = open("/dev/null", O_WRONLY);
        tcpou_clock = {now_us, wall_s, no_wait};
        sockaddr_in paddr{};
        efd = udp_loopback(&eaddr);
        pfd = udp_loopback(&paddr);
        return true;
    }();
    (void)once;
    if (size == 0)
        return 0;
    tcp_schedule = (data[0] & 1) ? TCP_SCHEDULE_CLASSIC : TCP_SCHEDULE_FAST;
    fresh_engine();
    size_t pos = 1;
    int records = 0;
    while (pos + 3 <= size && records++ < 64) {
        uint8_t advance = data[pos];
        size_t n = static_cast<size_t>(data[pos + 1] << 8 | data[pos + 2]);
        pos += 3;
        n = std::min(n, size - pos);
        n = std::min<size_t>(n, 1600);
        // An exact-size heap copy: the engine reads from its own buffer, but
        // the codec is also run here so that ASan sees any over-read.
        uint8_t *copy = static_cast<uint8_t *>(malloc(n ? n : 1));
        memcpy(copy, data + pos, n);
        tcpou::Segment s;
        if (tcpou::parse_segment(tcpou::Bytes(copy, n), s) == tcpou::WireError::none)
            (void)tcpou::options_mss(s.options);
        to_engine(copy, n);
        free(copy);
        pos += n;
        g_us += advance * 10000u;
        tcp_tick(&est);
        check(&est);
        check(&lis);
        uint8_t sink[512];
        tcp_read(&est, sink, sizeof sink);
        drain_peer();
    }
    tcp_tick(&est);
    drain_peer();
    return 0;
}
