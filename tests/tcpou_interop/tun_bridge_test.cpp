// The TUN bridge against the kernel's TCP, with hand-made datagrams in the
// transport's framing (checksums left at zero, 14-byte trailer, padding).
#include "common/clock.h"
#include "isolation/child.h"
#include "platform/ip_checksum.h"
#include "platform/tun_bridge.h"
#include "tcpou_interop/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace kivtest;

namespace {

constexpr const char *kIf = "kivtest0";
constexpr const char *kEngineAddr = "10.77.0.2";

struct Segment {
    uint32_t src, dst; // network order
    uint16_t sport, dport;
    uint32_t seq, ack;
    uint8_t flags;
    std::string payload;
    bool mss = false;
};

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}
uint32_t get16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t *p) {
    return get16(p) << 16 | get16(p + 2);
}

std::vector<uint8_t> datagram(const Segment &s) {
    size_t tcp_hdr = s.mss ? 24 : 20;
    size_t total = 20 + tcp_hdr + s.payload.size();
    std::vector<uint8_t> d(std::max<size_t>(total + 14, 60), 0);
    uint8_t *p = d.data();
    p[0] = 0x45;
    put16(p + 2, static_cast<uint32_t>(total));
    put16(p + 4, 1);
    p[8] = 254;
    p[9] = 6;
    memcpy(p + 12, &s.src, 4);
    memcpy(p + 16, &s.dst, 4);
    uint8_t *t = p + 20;
    put16(t, s.sport);
    put16(t + 2, s.dport);
    put32(t + 4, s.seq);
    put32(t + 8, s.ack);
    t[12] = static_cast<uint8_t>((tcp_hdr / 4) << 4);
    t[13] = s.flags;
    put16(t + 14, 4096);
    if (s.mss) {
        t[20] = 2;
        t[21] = 4;
        put16(t + 22, 1200);
    }
    memcpy(t + tcp_hdr, s.payload.data(), s.payload.size());
    return d;
}

uint32_t addr(const char *text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

sockaddr_in local_of(int fd) {
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return a;
}

void send_to(int fd, const std::vector<uint8_t> &d, const sockaddr_in &to) {
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
}

// Runs the bridge until a datagram waits on fd (or timeout); returns it.
std::vector<uint8_t> next_datagram(KivTunBridge *b, int fd, int timeout_ms = 2000) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        kiv_tun_bridge_run(b, 5);
        uint8_t buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n >= 0)
            return std::vector<uint8_t>(buf, buf + n);
    }
    return {};
}

// Next datagram that carries payload, skipping bare acknowledgements.
std::vector<uint8_t> next_data(KivTunBridge *b, int fd) {
    for (int i = 0; i < 10; i++) {
        std::vector<uint8_t> d = next_datagram(b, fd);
        if (d.empty())
            return d;
        size_t doff = (d[32] >> 4) * 4u;
        if (get16(d.data() + 2) > 20 + doff)
            return d;
    }
    return {};
}

int kernel_listener(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, kIf, strlen(kIf)) != 0)
        ADD_FAILURE() << "SO_BINDTODEVICE: " << strerror(errno);
    sockaddr_in a = ipv4("0.0.0.0", port);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0)
        ADD_FAILURE() << "listen " << port << ": " << strerror(errno);
    return s;
}

// Without a route to the engine's address: the kernel's sockets are bound
// to the interface, which is all a session knows of its peer.
KivTunBridge *make_bridge(const sockaddr_in *peer, bool route_to_engine = false) {
    KivTunBridgeConfig cfg = {};
    cfg.if_name = kIf;
    cfg.udp_fd = -1;
    cfg.local = ipv4("127.0.0.1", 0);
    if (peer)
        cfg.peer = *peer;
    if (route_to_engine)
        cfg.remote_addr = addr(kEngineAddr);
    return kiv_tun_bridge_create(&cfg);
}

// Sets net.ipv4.conf.all.rp_filter of the test's own namespace.
bool set_all_rp_filter(int value) {
    FILE *f = fopen("/proc/sys/net/ipv4/conf/all/rp_filter", "w");
    if (!f)
        return false;
    bool ok = fprintf(f, "%d\n", value) > 0;
    return fclose(f) == 0 && ok;
}

std::string read_conf(const char *key) {
    std::string path = std::string("/proc/sys/net/ipv4/conf/") + kIf + "/" + key, text;
    FILE *f = fopen(path.c_str(), "r");
    char buf[32] = {};
    if (f && fgets(buf, sizeof buf, f))
        text = buf;
    if (f)
        fclose(f);
    return text;
}

// As a service manager's ProtectKernelTunables leaves it: /proc/sys
// read-only in a mount namespace of the caller's own.
bool make_proc_sys_read_only() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("/proc/sys", "/proc/sys", nullptr, MS_BIND, nullptr) ||
        mount(nullptr, "/proc/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr))
        return false;
    return !set_all_rp_filter(0) && errno == EROFS;
}

int carries_a_kernel_connection(int rp_filter, bool read_only_sysctl) {
    if (!set_all_rp_filter(rp_filter)) {
        ADD_FAILURE() << "cannot set rp_filter";
        return 1;
    }
    if (read_only_sysctl) {
        // New interfaces start with the default's value, which the bridge
        // must turn off.
        FILE *f = fopen("/proc/sys/net/ipv4/conf/default/rp_filter", "w");
        if (!f || fprintf(f, "2\n") <= 0 || fclose(f) != 0 || !make_proc_sys_read_only()) {
            ADD_FAILURE() << "cannot make /proc/sys read-only";
            return 1;
        }
    }
    sockaddr_in engine;
    int u = udp_socket(&engine);
    KivTunBridge *b = make_bridge(&engine);
    if (!b)
        return 1;
    EXPECT_EQ(read_conf("route_localnet"), "1\n");
    EXPECT_EQ(read_conf("rp_filter"), "0\n");
    sockaddr_in bridge_addr = local_of(kiv_tun_bridge_udp_fd(b));
    int ls = kernel_listener(65433);

    Segment syn{addr(kEngineAddr), addr("127.0.0.1"), 1025, 65433, 0xA9230000, 0, 0x02, "", true};
    send_to(u, datagram(syn), bridge_addr);
    std::vector<uint8_t> d = next_datagram(b, u);
    EXPECT_EQ(d.size(), 60u); // 44-byte SYN-ACK, trailer, padding
    if (d.size() < 60)
        return 1;
    EXPECT_EQ(d[33], 0x12) << "SYN+ACK";
    EXPECT_EQ(get32(d.data() + 28), 0xA9230001u);
    EXPECT_EQ(get16(d.data() + 20), 65433u);
    EXPECT_EQ(get16(d.data() + 22), 1025u);
    EXPECT_EQ(memcmp(d.data() + 16, &syn.src, 4), 0);
    EXPECT_EQ(kiv_ipv4_tcp_checksums_ok(d.data(), d.size()), 1);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 44, d.end()), std::vector<uint8_t>(16, 0));
    uint32_t kseq = get32(d.data() + 24);

    // Final ACK with an odd-length payload: the kernel takes
    // it only if the bridge's TCP checksum is right.
    Segment ack{addr(kEngineAddr), addr("127.0.0.1"), 1025, 65433,
                0xA9230001,        kseq + 1,          0x18, "hello"};
    send_to(u, datagram(ack), bridge_addr);
    kiv_tun_bridge_run(b, 20);
    pollfd p = {ls, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    int c = accept(ls, nullptr, nullptr);
    EXPECT_GE(c, 0);
    char buf[16] = {};
    EXPECT_EQ(recv(c, buf, sizeof buf, MSG_DONTWAIT), 5);
    EXPECT_STREQ(buf, "hello");

    EXPECT_EQ(send(c, "xyz", 3, 0), 3);
    d = next_data(b, u);
    EXPECT_EQ(d.size(), 60u); // 43-byte packet padded
    if (d.size() < 60)
        return 1;
    EXPECT_EQ(get16(d.data() + 2), 43u);
    EXPECT_EQ(memcmp(d.data() + 40, "xyz", 3), 0);
    EXPECT_EQ(get32(d.data() + 24), kseq + 1);
    EXPECT_EQ(get32(d.data() + 28), 0xA9230006u);
    EXPECT_EQ(kiv_ipv4_tcp_checksums_ok(d.data(), d.size()), 1);

    KivTunBridgeStats st;
    kiv_tun_bridge_stats(b, &st);
    EXPECT_EQ(st.to_tun, 2u);
    EXPECT_GE(st.to_udp, 2u);
    close(c);
    close(ls);
    EXPECT_NE(if_nametoindex(kIf), 0u);
    kiv_tun_bridge_destroy(b);
    EXPECT_EQ(if_nametoindex(kIf), 0u) << "interface left behind";
    close(u);
    return 0;
}

int refuses_malformed_datagrams() {
    sockaddr_in engine;
    int u = udp_socket(&engine);
    KivTunBridge *b = make_bridge(&engine);
    if (!b)
        return 1;
    sockaddr_in bridge_addr = local_of(kiv_tun_bridge_udp_fd(b));
    int ls = kernel_listener(65433);
    Segment syn{addr(kEngineAddr), addr("127.0.0.1"), 1025, 65433, 0x01000000, 0, 0x02, "", true};
    std::vector<uint8_t> good = datagram(syn);
    struct Case {
        const char *name;
        size_t len;
        size_t at;
        uint8_t value;
        int reason;
    };
    const Case cases[] = {
        {"12 bytes", 12, 0, 0x45, KIV_IP_SHORT_HEADER},
        {"header length 8", 60, 0, 0x42, KIV_IP_BAD_HEADER_LEN},
        {"total length 255", 60, 3, 0xFF, KIV_IP_BAD_TOTAL_LEN},
        {"TCP header cut", 60, 3, 30, KIV_IP_SHORT_TCP},
        {"data offset 2", 60, 32, 0x20, KIV_IP_BAD_DATA_OFFSET},
        {"ICMP", 60, 9, 1, KIV_IP_NOT_TCP},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> d = good;
        d[c.at] = c.value;
        d.resize(c.len);
        send_to(u, d, bridge_addr);
        kiv_tun_bridge_run(b, 0);
        KivTunBridgeStats st;
        kiv_tun_bridge_stats(b, &st);
        EXPECT_EQ(st.dropped[c.reason], 1u) << c.name;
        EXPECT_EQ(st.to_tun, 0u) << c.name;
    }
    // Nothing reached the kernel, and a good SYN still does.
    EXPECT_TRUE(next_datagram(b, u, 200).empty());
    send_to(u, good, bridge_addr);
    std::vector<uint8_t> d = next_datagram(b, u);
    EXPECT_EQ(d.size() >= 34 ? d[33] : 0, 0x12);
    close(ls);
    kiv_tun_bridge_destroy(b);
    close(u);
    return 0;
}

// A burst the kernel queues at once leaves as the datagrams one packet a
// send would give: each full-sized segment alone in its datagram with its
// own trailer, the short last one padded, no byte lost or repeated.
int sends_a_burst_as_separate_datagrams() {
    sockaddr_in engine;
    int u = udp_socket(&engine);
    KivTunBridge *b = make_bridge(&engine);
    if (!b)
        return 1;
    sockaddr_in bridge_addr = local_of(kiv_tun_bridge_udp_fd(b));
    int ls = kernel_listener(65433);
    Segment syn{addr(kEngineAddr), addr("127.0.0.1"), 1025, 65433, 0x10000000, 0, 0x02, "", true};
    send_to(u, datagram(syn), bridge_addr);
    std::vector<uint8_t> d = next_datagram(b, u);
    if (d.size() < 60 || d[33] != 0x12) {
        ADD_FAILURE() << "no SYN+ACK";
        return 1;
    }
    uint32_t kseq = get32(d.data() + 24) + 1;
    Segment ack{addr(kEngineAddr), addr("127.0.0.1"), 1025, 65433, 0x10000001, kseq, 0x10, ""};
    // A window of 65535: the kernel then hands the burst to the interface
    // as one large packet (it keeps those under half the largest window).
    std::vector<uint8_t> wide = datagram(ack);
    wide[34] = wide[35] = 0xFF;
    send_to(u, wide, bridge_addr);
    kiv_tun_bridge_run(b, 20);
    pollfd p = {ls, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    int c = accept(ls, nullptr, nullptr);
    EXPECT_GE(c, 0);
    // Three segments of the 1200-byte MSS and a short one, all queued
    // before the bridge runs.
    std::string sent(3 * 1200 + 37, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>('a' + i % 23);
    EXPECT_EQ(send(c, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    usleep(20000);
    std::string got;
    std::vector<size_t> sizes;
    while (got.size() < sent.size()) {
        d = next_data(b, u);
        if (d.empty())
            break;
        size_t total = get16(d.data() + 2);
        sizes.push_back(d.size());
        EXPECT_EQ(d.size(), std::max<size_t>(total + 14, 60));
        EXPECT_EQ(kiv_ipv4_tcp_checksums_ok(d.data(), d.size()), 1);
        EXPECT_EQ(std::vector<uint8_t>(d.begin() + total, d.end()),
                  std::vector<uint8_t>(d.size() - total, 0));
        EXPECT_EQ(get32(d.data() + 24), kseq + got.size()) << "segment out of order";
        got.append(reinterpret_cast<const char *>(d.data()) + 40, total - 40);
        if (got.size() < sent.size()) {
            // The kernel may hand the burst over in more than one piece,
            // each ending in a push; only the end of the stream is fixed.
            EXPECT_EQ(d[33] & 0x01, 0) << "FIN before the last segment";
        }
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(sizes, (std::vector<size_t>{1254, 1254, 1254, 91}));
    close(c);
    close(ls);
    kiv_tun_bridge_destroy(b);
    close(u);
    return 0;
}

// Segments that reach the bridge back to back go up the kernel's stack
// gathered where they continue each other; whatever the order, the kernel's
// socket must read the stream exactly as sent, once.
int delivers_gathered_segments_in_order() {
    sockaddr_in engine;
    int u = udp_socket(&engine);
    KivTunBridge *b = make_bridge(&engine);
    if (!b)
        return 1;
    sockaddr_in bridge_addr = local_of(kiv_tun_bridge_udp_fd(b));
    int ls = kernel_listener(65433);
    constexpr size_t kSeg = 1000;
    std::string stream(4 * kSeg, '\0');
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<char>('A' + i % 47);
    struct Case {
        const char *name;
        std::vector<int> order; // segment indexes as sent; 3 is half as long
        uint8_t last_flags;
        bool one_send = false; // all in one segmented UDP send
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}, 0x10},
        {"in order, pushed", {0, 1, 2, 3}, 0x18},
        {"a gap filled late", {0, 2, 1, 3}, 0x10},
        {"a repeat", {0, 1, 1, 2, 3}, 0x10},
        {"the short one first", {3, 0, 1, 2}, 0x10},
        {"one segmented send", {0, 1, 2, 3}, 0x10, true},
        {"one segmented send with a gap", {0, 2, 1, 3}, 0x10, true},
    };
    uint16_t sport = 2000;
    for (const Case &c : cases) {
        ++sport;
        const uint32_t iss = 0x30000000;
        Segment syn{addr(kEngineAddr), addr("127.0.0.1"), sport, 65433, iss, 0, 0x02, "", true};
        send_to(u, datagram(syn), bridge_addr);
        // What the previous connection still sends comes first.
        std::vector<uint8_t> d;
        do
            d = next_datagram(b, u);
        while (d.size() >= 60 && (d[33] != 0x12 || get16(d.data() + 22) != sport));
        if (d.size() < 60) {
            ADD_FAILURE() << c.name << ": no SYN+ACK";
            return 1;
        }
        uint32_t kseq = get32(d.data() + 24) + 1;
        send_to(u,
                datagram(Segment{addr(kEngineAddr), addr("127.0.0.1"), sport, 65433, iss + 1, kseq,
                                 0x10, ""}),
                bridge_addr);
        kiv_tun_bridge_run(b, 20);
        pollfd p = {ls, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 2000), 1) << c.name;
        int k = accept(ls, nullptr, nullptr);
        EXPECT_GE(k, 0) << c.name;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < c.order.size(); ++i) {
            size_t at = static_cast<size_t>(c.order[i]) * kSeg;
            size_t len = c.order[i] == 3 ? kSeg / 2 : kSeg;
            uint8_t flags = i + 1 == c.order.size() ? c.last_flags : 0x10;
            std::vector<uint8_t> seg = datagram(Segment{addr(kEngineAddr), addr("127.0.0.1"), sport,
                                                        65433, iss + 1 + static_cast<uint32_t>(at),
                                                        kseq, flags, stream.substr(at, len)});
            if (c.one_send)
                joined.insert(joined.end(), seg.begin(), seg.end());
            else
                send_to(u, seg, bridge_addr);
        }
        if (c.one_send) {
            // The kernel cuts it into datagrams of the first one's size;
            // the receiving socket may get them back as one buffer.
            int each = static_cast<int>(20 + 20 + kSeg + 14);
            EXPECT_EQ(setsockopt(u, SOL_UDP, UDP_SEGMENT, &each, sizeof each), 0) << c.name;
            send_to(u, joined, bridge_addr);
            int none = 0;
            setsockopt(u, SOL_UDP, UDP_SEGMENT, &none, sizeof none);
        }
        kiv_tun_bridge_run(b, 20);
        const std::string want = stream.substr(0, 3 * kSeg + kSeg / 2);
        std::string got;
        char buf[8192];
        for (int tries = 0; tries < 100 && got.size() < want.size(); ++tries) {
            ssize_t n = recv(k, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else
                kiv_tun_bridge_run(b, 10);
        }
        EXPECT_TRUE(got == want) << c.name << ": " << got.size() << " of " << want.size()
                                 << " bytes, or not the bytes sent";
        close(k);
    }
    close(ls);
    kiv_tun_bridge_destroy(b);
    close(u);
    return 0;
}

int binds_the_first_sender() {
    KivTunBridge *b = make_bridge(nullptr, true); // no peer given, a route to the engine
    if (!b)
        return 1;
    sockaddr_in bridge_addr = local_of(kiv_tun_bridge_udp_fd(b));
    int ls = kernel_listener(65433);
    sockaddr_in first_addr, moved_addr;
    int first = udp_socket(&first_addr);
    int moved = udp_socket(&moved_addr); // same address, new port
    int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = ipv4("127.0.0.2", 0);
    EXPECT_EQ(bind(stranger, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);

    auto syn = [](uint16_t sport) {
        return datagram(Segment{addr(kEngineAddr), addr("127.0.0.1"), sport, 65433, 0x02000000, 0,
                                0x02, "", true});
    };
    send_to(first, syn(1025), bridge_addr);
    std::vector<uint8_t> d = next_datagram(b, first);
    EXPECT_EQ(d.size() >= 34 ? d[33] : 0, 0x12) << "answer to the first";
    EXPECT_EQ(kiv_tun_bridge_peer(b).sin_port, first_addr.sin_port);

    send_to(stranger, syn(1026), bridge_addr);
    EXPECT_TRUE(next_datagram(b, stranger, 300).empty());
    KivTunBridgeStats st;
    kiv_tun_bridge_stats(b, &st);
    EXPECT_EQ(st.foreign_sender, 1u);
    EXPECT_EQ(st.to_tun, 1u);

    // The bound address from a new port: followed.
    send_to(moved, syn(1027), bridge_addr);
    d = next_datagram(b, moved);
    EXPECT_EQ(d.size() >= 34 ? d[33] : 0, 0x12) << "answer to new port";
    EXPECT_EQ(kiv_tun_bridge_peer(b).sin_port, moved_addr.sin_port);

    // From the bound address but a third port, datagrams the interface
    // does not take (not a packet, not TCP) move nothing.
    sockaddr_in stray_addr;
    int stray = udp_socket(&stray_addr);
    std::vector<uint8_t> not_tcp = syn(1028);
    not_tcp[9] = 17;
    for (const std::vector<uint8_t> &junk : {std::vector<uint8_t>(60, 0x45), not_tcp}) {
        send_to(stray, junk, bridge_addr);
        EXPECT_TRUE(next_datagram(b, stray, 300).empty());
        EXPECT_EQ(kiv_tun_bridge_peer(b).sin_port, moved_addr.sin_port);
    }
    close(stray);
    close(ls);
    kiv_tun_bridge_destroy(b);
    close(first);
    close(moved);
    close(stranger);
    return 0;
}

// With no far-end address configured, the peer's inner address stays on
// the peer's side: the peer is answered at the address it sent from, the
// host's route to that address is the one it had, and packets from a
// second inner address of the same peer go nowhere.
// A command's first line of output; its exit status in *status.
std::string first_line_of(const std::string &cmd, int *status = nullptr) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char line[512] = {};
    if (p && !fgets(line, sizeof line, p))
        line[0] = 0;
    while (p && fgetc(p) != EOF) {
    }
    int st = p ? pclose(p) : -1;
    if (status)
        *status = st;
    std::string text = line;
    return text.substr(0, text.find('\n'));
}

int keeps_the_peers_address_off_the_host() {
    for (const char *cmd : {"ip link add up0 type veth peer name up1", "ip link set up1 up",
                            "ip addr add 192.0.2.1/24 dev up0", "ip link set up0 up",
                            "ip route add default via 192.0.2.254"}) {
        int status = 0;
        std::string out = first_line_of(cmd, &status);
        if (status != 0) {
            ADD_FAILURE() << cmd << ": " << out;
            return 1;
        }
    }
    auto route = [] { return first_line_of("ip route get 198.51.100.7"); };
    const std::string before = route();
    sockaddr_in engine;
    int u = udp_socket(&engine);
    KivTunBridge *b = make_bridge(&engine);
    if (!b)
        return 1;
    sockaddr_in bridge_addr = local_of(kiv_tun_bridge_udp_fd(b));
    int ls = kernel_listener(65433);
    auto syn = [](const char *src, uint16_t sport) {
        return datagram(
            Segment{addr(src), addr("127.0.0.1"), sport, 65433, 0x05000000, 0, 0x02, "", true});
    };
    send_to(u, syn("198.51.100.7", 1025), bridge_addr);
    std::vector<uint8_t> d = next_datagram(b, u);
    EXPECT_EQ(d.size() >= 34 ? d[33] : 0, 0x12);
    EXPECT_EQ(d.size() >= 20 ? get32(d.data() + 16) : 0, ntohl(addr("198.51.100.7")));
    EXPECT_EQ(kiv_ipv4_tcp_checksums_ok(d.data(), d.size()), 1);
    EXPECT_EQ(route(), before);
    EXPECT_NE(before.find("dev up0"), std::string::npos) << before;

    send_to(u, syn("198.51.100.8", 1026), bridge_addr);
    EXPECT_TRUE(next_datagram(b, u, 300).empty()) << "a second inner address was answered";
    KivTunBridgeStats st;
    kiv_tun_bridge_stats(b, &st);
    EXPECT_EQ(st.other_address, 1u);
    EXPECT_EQ(st.to_tun, 1u);
    close(ls);
    kiv_tun_bridge_destroy(b);
    close(u);
    return 0;
}

void on_alarm(int) {}

// Signals (a timer here, SIGCHLD in a session) do not cut a run with a
// limit short; a run without one is ended by a signal, as its caller's
// way to stop it.
int signals_end_only_an_unbounded_run() {
    KivTunBridge *b = make_bridge(nullptr);
    if (!b)
        return 1;
    struct sigaction sa = {};
    sa.sa_handler = on_alarm; // no SA_RESTART
    sigaction(SIGALRM, &sa, nullptr);
    itimerval every = {{0, 10000}, {0, 10000}}, off = {};
    setitimer(ITIMER_REAL, &every, nullptr);
    const int64_t t0 = kiv_now_ms();
    EXPECT_EQ(kiv_tun_bridge_run(b, 100), 0);
    const int64_t t1 = kiv_now_ms();
    EXPECT_EQ(kiv_tun_bridge_run(b, -1), 0);
    const int64_t t2 = kiv_now_ms();
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_GE(t1 - t0, 100);
    EXPECT_LT(t2 - t1, 1000);
    kiv_tun_bridge_destroy(b);
    return 0;
}

class TunBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_net_admin())
            GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for namespaces and TUN interfaces";
    }
};

// No far-end route is configured: the bridge must make the path work
// whatever reverse-path filtering the namespace has (systemd sets 2), also
// where /proc/sys cannot be written.
TEST_F(TunBridge, CarriesAKernelConnectionWhateverRpFilterHolds) {
    for (int rp : {0, 1, 2})
        EXPECT_EQ(0, run_in_netns([rp] { return carries_a_kernel_connection(rp, false); }, 30))
            << "rp_filter " << rp;
    EXPECT_EQ(0, run_in_netns([] { return carries_a_kernel_connection(1, true); }, 30))
        << "/proc/sys read-only";
}

TEST_F(TunBridge, KeepsThePeersInnerAddressOffTheHost) {
    EXPECT_EQ(0, run_in_netns(keeps_the_peers_address_off_the_host, 30));
}

TEST_F(TunBridge, RefusesMalformedDatagramsAndCountsThem) {
    EXPECT_EQ(0, run_in_netns(refuses_malformed_datagrams, 30));
}

TEST_F(TunBridge, SendsABurstAsSeparateDatagrams) {
    EXPECT_EQ(0, run_in_netns(sends_a_burst_as_separate_datagrams, 30));
}

TEST_F(TunBridge, DeliversGatheredSegmentsInOrder) {
    EXPECT_EQ(0, run_in_netns(delivers_gathered_segments_in_order, 30));
}

TEST_F(TunBridge, BindsTheFirstSenderAndRefusesOthers) {
    EXPECT_EQ(0, run_in_netns(binds_the_first_sender, 30));
}

TEST_F(TunBridge, SignalsEndOnlyAnUnboundedRun) {
    EXPECT_EQ(0, run_in_netns(signals_end_only_an_unbounded_run, 30));
}

} // namespace
