#include "platform/tun_bridge.h"

#include "common/clock.h"
#include "common/diag.h"
#include "platform/ip_checksum.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/ip.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

// Large enough for any IPv4 packet, so nothing is ever cut short.
constexpr size_t kBufSize = 65536 + KIV_IP_TRAILER_LEN;
constexpr int kDefaultMtu = 1500 - 20 - 8 - KIV_IP_TRAILER_LEN;
// Packets the kernel queued are taken up to this many at a time, and as
// many as one read of the largest packet still fits behind.
constexpr int kBatchMax = 64;
constexpr size_t kBatchBytes = 2 * kBufSize;
// Largest UDP payload of one IPv4 datagram: the limit of one segmented send.
constexpr size_t kUdpMax = 65535 - 20 - 8;
// Segments per segmented send: what every kernel that has the option takes.
constexpr int kSegmentsMax = 64;
constexpr size_t kIpMax = 65535;
// The far end's addresses the bridge chooses itself: 240.0.0.0/8.
constexpr uint32_t kFarEndBase = 0xF0000000u, kFarEndMask = 0x00FFFFFFu;

// The virtio-net header of each packet on an interface opened with
// IFF_VNET_HDR (as linux/virtio_net.h has it; that header is not C++),
// in host byte order.
struct VnetHdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
static_assert(sizeof(VnetHdr) == 10);
constexpr uint8_t kVnetNeedsCsum = 1;
constexpr uint8_t kVnetGsoNone = 0, kVnetGsoTcpV4 = 1;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;
static_assert(KIV_IP_CHECK_COUNT <= sizeof(KivTunBridgeStats::dropped) / sizeof(uint64_t));

} // namespace

struct KivTunBridge {
    int tun_fd = -1;
    int udp_fd = -1;
    bool own_udp = false;
    char name[IFNAMSIZ] = {};
    sockaddr_in peer = {};
    int (*filter)(void *, const uint8_t *, size_t, int) = nullptr;
    void *filter_ctx = nullptr;
    // No far-end address was given: the bridge chose far_end, and the
    // peer's inner address (the first one it sent from, once known) stands
    // for it on the peer's side of the bridge. The kernel only ever sees
    // far_end, so no address the peer picks can take over a route.
    bool translate = false;
    uint32_t far_end = 0;
    uint32_t peer_inner = 0;
    bool peer_inner_known = false;
    // The kernel segments a run of equal datagrams sent at once (UDP GSO);
    // off after the first refusal, for kernels or routes without it.
    bool segment_offload = true;
    // Every read and write of the interface carries a virtio-net header,
    // which lets a run of the peer's segments go up the kernel's stack as one
    // large packet, as a NIC's receive offload would hand it over. Off when
    // the kernel refuses such a packet.
    bool vnet = false;
    bool coalesce = false;
    // The run being gathered: one IPv4/TCP packet whose payload is `segs`
    // segments of seg_size bytes (the last may be shorter) back to back.
    uint8_t run[kIpMax];
    size_t run_len = 0;
    size_t seg_size = 0;
    int segs = 0;
    uint32_t next_seq = 0;
    KivTunBridgeStats stats = {};
    uint8_t buf[kBufSize];
    // Datagrams read from the interface and not yet sent, back to back.
    uint8_t out[kBatchBytes];
    size_t out_len[kBatchMax];
    int out_count = 0;
    size_t out_used = 0;
};

namespace {

// Writes one value under /proc/sys/net for the interface. The files are
// per network namespace, so this only affects the caller's namespace.
int write_sysctl(const char *family, const char *ifname, const char *key, const char *value) {
    char path[128];
    snprintf(path, sizeof path, "/proc/sys/net/%s/conf/%s/%s", family, ifname, key);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, value, strlen(value));
    close(fd);
    return n == static_cast<ssize_t>(strlen(value)) ? 0 : -1;
}

void put_attr(uint8_t *msg, size_t *len, uint16_t type, const void *data, size_t size) {
    nlattr *a = reinterpret_cast<nlattr *>(msg + *len);
    a->nla_type = type;
    a->nla_len = static_cast<uint16_t>(NLA_HDRLEN + size);
    if (size)
        memcpy(msg + *len + NLA_HDRLEN, data, size);
    *len += NLA_ALIGN(a->nla_len);
}

// Sets IPv4 settings of one interface (IPV4_DEVCONF_* index, value) over
// rtnetlink rather than /proc/sys, which a service manager may have made
// read-only (systemd's ProtectKernelTunables) while CAP_NET_ADMIN remains.
int set_ipv4_conf(int ifindex, const int (*conf)[2], int count) {
    alignas(nlmsghdr) uint8_t msg[256] = {};
    nlmsghdr *h = reinterpret_cast<nlmsghdr *>(msg);
    h->nlmsg_type = RTM_SETLINK;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    h->nlmsg_seq = 1;
    ifinfomsg *ifi = reinterpret_cast<ifinfomsg *>(msg + NLMSG_HDRLEN);
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex;
    size_t len = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof *ifi);
    // IFLA_AF_SPEC { AF_INET { IFLA_INET_CONF { index: u32 ... } } }, each
    // nest's length filled in once its content is there.
    size_t af = len;
    put_attr(msg, &len, IFLA_AF_SPEC | NLA_F_NESTED, nullptr, 0);
    size_t inet = len;
    put_attr(msg, &len, AF_INET | NLA_F_NESTED, nullptr, 0);
    size_t values = len;
    put_attr(msg, &len, IFLA_INET_CONF | NLA_F_NESTED, nullptr, 0);
    for (int i = 0; i < count; ++i) {
        uint32_t v = static_cast<uint32_t>(conf[i][1]);
        put_attr(msg, &len, static_cast<uint16_t>(conf[i][0]), &v, sizeof v);
    }
    for (size_t at : {values, inet, af})
        reinterpret_cast<nlattr *>(msg + at)->nla_len = static_cast<uint16_t>(len - at);
    h->nlmsg_len = static_cast<uint32_t>(len);

    int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0)
        return -1;
    int rc = -1;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock, msg, len, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(len)) {
        alignas(nlmsghdr) uint8_t reply[512];
        timeval tv = {2, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = recv(sock, reply, sizeof reply, 0);
        const nlmsghdr *r = reinterpret_cast<const nlmsghdr *>(reply);
        if (n >= static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr)) &&
            r->nlmsg_type == NLMSG_ERROR) {
            int err = -reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(r))->error;
            rc = err == 0 ? 0 : -1;
            errno = err;
        } else if (n >= 0) {
            errno = EPROTO;
        }
    }
    int err = errno;
    close(sock);
    errno = err;
    return rc;
}

// The name fits: it was checked or given by the kernel.
void set_name(ifreq *ifr, const char *name) {
    snprintf(ifr->ifr_name, IFNAMSIZ, "%s", name);
}

int if_ioctl(int sock, unsigned long req, ifreq *ifr, const char *what, const char *ifname) {
    if (ioctl(sock, req, ifr) == 0)
        return 0;
    kiv_diag("tun bridge: %s on %s failed: %s\n", what, ifname, strerror(errno));
    return -1;
}

void set_addr(ifreq *ifr, const char *name, uint32_t addr) {
    memset(ifr, 0, sizeof *ifr);
    set_name(ifr, name);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    memcpy(&ifr->ifr_addr, &sin, sizeof sin);
}

int configure(KivTunBridge *b, const KivTunBridgeConfig *cfg) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        kiv_diag("tun bridge: socket failed: %s\n", strerror(errno));
        return -1;
    }
    int rc = -1;
    ifreq ifr;
    do {
        memset(&ifr, 0, sizeof ifr);
        set_name(&ifr, b->name);
        ifr.ifr_mtu = cfg->mtu > 0 ? cfg->mtu : kDefaultMtu;
        if (if_ioctl(sock, SIOCSIFMTU, &ifr, "SIOCSIFMTU", b->name))
            break;
        uint32_t addr = cfg->if_addr ? cfg->if_addr : htonl(INADDR_LOOPBACK);
        set_addr(&ifr, b->name, addr);
        if (if_ioctl(sock, SIOCSIFADDR, &ifr, "SIOCSIFADDR", b->name))
            break;
        memset(&ifr, 0, sizeof ifr);
        set_name(&ifr, b->name);
        if (if_ioctl(sock, SIOCGIFINDEX, &ifr, "SIOCGIFINDEX", b->name))
            break;
        int ifindex = ifr.ifr_ifindex;
        uint32_t far_end = cfg->remote_addr;
        if (!far_end) {
            // An address of the reserved 240.0.0.0/4 that no host the
            // camera talks to can have, taken from the interface index, so
            // that interfaces that exist together never share a route
            // (unless 16 million interfaces came and went in between).
            far_end = htonl(kFarEndBase | (static_cast<uint32_t>(ifindex) & kFarEndMask));
            b->translate = true;
            b->far_end = far_end;
        }
        // The point-to-point peer's host route goes with the interface.
        set_addr(&ifr, b->name, far_end);
        if (if_ioctl(sock, SIOCSIFDSTADDR, &ifr, "SIOCSIFDSTADDR", b->name))
            break;
        // Without these the kernel drops packets to 127.0.0.1 that come in
        // on a non-loopback interface, and refuses to send from it.
        const int conf[][2] = {{IPV4_DEVCONF_ROUTE_LOCALNET, 1}, {IPV4_DEVCONF_RP_FILTER, 0}};
        if (set_ipv4_conf(ifindex, conf, 2)) {
            kiv_diag("tun bridge: cannot set route_localnet/rp_filter on %s: %s\n", b->name,
                     strerror(errno));
            break;
        }
        // Router solicitations and the like would only be dropped later.
        write_sysctl("ipv6", b->name, "disable_ipv6", "1");
        memset(&ifr, 0, sizeof ifr);
        set_name(&ifr, b->name);
        if (if_ioctl(sock, SIOCGIFFLAGS, &ifr, "SIOCGIFFLAGS", b->name))
            break;
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (if_ioctl(sock, SIOCSIFFLAGS, &ifr, "SIOCSIFFLAGS", b->name))
            break;
        rc = 0;
    } while (false);
    close(sock);
    return rc;
}

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put16(uint8_t *p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// One packet into the interface, behind a virtio-net header when the
// interface takes one.
bool write_tun(KivTunBridge *b, const VnetHdr &h, const uint8_t *pkt, size_t len) {
    if (!b->vnet)
        return write(b->tun_fd, pkt, len) == static_cast<ssize_t>(len);
    iovec iov[2] = {{const_cast<VnetHdr *>(&h), sizeof h}, {const_cast<uint8_t *>(pkt), len}};
    return writev(b->tun_fd, iov, 2) == static_cast<ssize_t>(sizeof h + len);
}

void write_packet(KivTunBridge *b, uint8_t *pkt, size_t total) {
    kiv_ipv4_tcp_fill_checksums(pkt, total);
    VnetHdr h = {};
    if (write_tun(b, h, pkt, total))
        b->stats.to_tun++;
    else
        b->stats.write_failed++;
}

// Writes the gathered run: a single segment as it came, several as one
// packet the kernel knows to be made of seg_size segments. Its TCP checksum
// is left to the kernel, which on local delivery trusts it: the segments
// came with none (the UDP checksum covered each), so nothing is lost.
void flush_run(KivTunBridge *b) {
    if (b->run_len == 0)
        return;
    uint8_t *pkt = b->run;
    size_t total = b->run_len;
    int segs = b->segs;
    b->run_len = 0;
    if (segs == 1) {
        write_packet(b, pkt, total);
        return;
    }
    put16(pkt + 2, total);
    put16(pkt + 10, 0);
    put16(pkt + 10, kiv_inet_checksum(pkt, 20, 0));
    size_t tcp_len = total - 20;
    uint8_t pseudo[12];
    memcpy(pseudo, pkt + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    put16(pseudo + 10, tcp_len);
    // The unfinished sum the kernel completes over the TCP header and data.
    put16(pkt + 20 + 16, static_cast<uint16_t>(~kiv_inet_checksum(pseudo, sizeof pseudo, 0)));
    VnetHdr h = {};
    h.flags = kVnetNeedsCsum;
    h.gso_type = kVnetGsoTcpV4;
    h.hdr_len = static_cast<uint16_t>(20 + (pkt[32] >> 4) * 4);
    h.gso_size = static_cast<uint16_t>(b->seg_size);
    h.csum_start = 20;
    h.csum_offset = 16;
    if (write_tun(b, h, pkt, total)) {
        b->stats.to_tun += static_cast<uint64_t>(segs);
        return;
    }
    b->stats.write_failed += static_cast<uint64_t>(segs);
    if (errno == EINVAL)
        b->coalesce = false;
}

// Whether pkt continues the run: the next bytes of the same connection
// with the same acknowledgement, window and options, no larger than the
// run's segments; only a shorter segment or a push may end it.
bool extends_run(const KivTunBridge *b, const uint8_t *pkt, size_t total) {
    const uint8_t *run = b->run;
    size_t doff = static_cast<size_t>(pkt[32] >> 4) * 4;
    if (b->run_len == 0 || (pkt[0] & 0x0F) != 5 || total <= 20 + doff)
        return false;
    size_t payload = total - 20 - doff;
    return payload <= b->seg_size && b->run_len + payload <= kIpMax && pkt[1] == run[1] &&
           (pkt[6] & 0xE0) == (run[6] & 0xE0) && pkt[8] == run[8] &&
           !memcmp(pkt + 12, run + 12, 12) && get32(pkt + 24) == b->next_seq &&
           !memcmp(pkt + 28, run + 28, 5) && (pkt[33] & ~kTcpPsh) == kTcpAck &&
           !memcmp(pkt + 34, run + 34, 2) && pkt[38] == 0 && pkt[39] == 0 &&
           !memcmp(pkt + 40, run + 40, doff - 20);
}

// A checked packet from the peer on its way into the interface: gathered
// into a run where it can be, written on its own otherwise.
void to_tun(KivTunBridge *b, uint8_t *pkt, size_t total) {
    if (!b->coalesce) {
        write_packet(b, pkt, total);
        return;
    }
    size_t doff = static_cast<size_t>(pkt[32] >> 4) * 4;
    if (extends_run(b, pkt, total)) {
        size_t payload = total - 20 - doff;
        memcpy(b->run + b->run_len, pkt + 20 + doff, payload);
        b->run_len += payload;
        b->segs++;
        b->next_seq += static_cast<uint32_t>(payload);
        if (pkt[33] & kTcpPsh)
            b->run[33] |= kTcpPsh;
        if (payload < b->seg_size || (pkt[33] & kTcpPsh))
            flush_run(b);
        return;
    }
    flush_run(b);
    // Only plain data segments start a run; anything else goes as it is.
    if ((pkt[0] & 0x0F) == 5 && pkt[33] == kTcpAck && pkt[38] == 0 && pkt[39] == 0 &&
        total > 20 + doff) {
        memcpy(b->run, pkt, total);
        b->run_len = total;
        b->seg_size = total - 20 - doff;
        b->segs = 1;
        b->next_seq = get32(pkt + 24) + static_cast<uint32_t>(b->seg_size);
        return;
    }
    write_packet(b, pkt, total);
}

// Datagram from the UDP side: check, checksum, write into the interface.
void from_udp(KivTunBridge *b, uint8_t *pkt, size_t len, const sockaddr_in &from) {
    if (b->peer.sin_addr.s_addr != 0 && from.sin_addr.s_addr != b->peer.sin_addr.s_addr) {
        if (b->stats.foreign_sender++ == 0) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            kiv_diag("tun bridge: %s: dropping datagrams from %s:%d (not the peer)\n", b->name,
                     text, ntohs(from.sin_port));
        }
        return;
    }
    int check = kiv_ipv4_tcp_check(pkt, len);
    if (check != KIV_IP_OK) {
        if (b->stats.dropped[check]++ == 0)
            kiv_diag("tun bridge: %s: dropping datagram of %zu bytes: %s\n", b->name, len,
                     kiv_ip_check_text(check));
        return;
    }
    size_t total = static_cast<size_t>(pkt[2] << 8 | pkt[3]);
    if (b->filter && !b->filter(b->filter_ctx, pkt, total, 1)) {
        b->stats.filtered++;
        return;
    }
    if (b->translate) {
        uint32_t src;
        memcpy(&src, pkt + 12, 4);
        // Only a packet the filter admits may fix the peer's inner address.
        if (!b->peer_inner_known) {
            b->peer_inner = src;
            b->peer_inner_known = true;
        } else if (src != b->peer_inner) {
            b->stats.other_address++;
            return;
        }
        // The checksums are filled in on the way into the interface.
        memcpy(pkt + 12, &b->far_end, 4);
    }
    // Only a packet the interface takes binds the peer or follows it to a
    // new port: anything from the peer's address (a stray or forged
    // datagram from another port) would otherwise turn the session's
    // traffic away from the viewer.
    b->peer = from;
    to_tun(b, pkt, total);
}

// Adds the difference between two ones' complement sums to a checksum
// field in place (RFC 1624, equation 3).
void adjust_checksum(uint8_t *field, uint32_t old_sum, uint32_t new_sum) {
    uint32_t sum = static_cast<uint16_t>(~(field[0] << 8 | field[1]));
    sum += static_cast<uint16_t>(~old_sum) + new_sum;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    put16(field, static_cast<uint16_t>(~sum));
}

uint32_t fold_halves(uint32_t addr) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&addr);
    uint32_t sum =
        static_cast<uint32_t>(p[0] << 8 | p[1]) + static_cast<uint32_t>(p[2] << 8 | p[3]);
    return (sum & 0xFFFF) + (sum >> 16);
}

// One address of the packet changed from `from` to `to` (network order):
// the IPv4 header checksum and the TCP checksum, whose pseudo-header holds
// the address, move by the same difference.
void replace_in_checksums(uint8_t *pkt, uint32_t from, uint32_t to) {
    size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    uint32_t a = fold_halves(from), b = fold_halves(to);
    adjust_checksum(pkt + 10, a, b);
    adjust_checksum(pkt + ihl + 16, a, b);
}

// Packet from the kernel, read to the free end of the batch: checked,
// given its trailer and kept for the next flush.
void from_tun(KivTunBridge *b, size_t len, bool needs_csum) {
    uint8_t *pkt = b->out + b->out_used;
    if (kiv_ipv4_tcp_check(pkt, len) != KIV_IP_OK) {
        b->stats.not_ipv4_out++;
        return;
    }
    if (b->peer.sin_addr.s_addr == 0) {
        b->stats.no_peer++;
        return;
    }
    size_t total = static_cast<size_t>(pkt[2] << 8 | pkt[3]);
    if (b->translate) {
        uint32_t dst;
        memcpy(&dst, pkt + 16, 4);
        if (dst != b->far_end || !b->peer_inner_known) {
            b->stats.other_address++;
            return;
        }
        memcpy(pkt + 16, &b->peer_inner, 4);
        // Complete checksums are mended for the new address; partial ones
        // are computed over it below.
        if (!needs_csum)
            replace_in_checksums(pkt, dst, b->peer_inner);
    }
    if (b->filter && !b->filter(b->filter_ctx, pkt, total, 0)) {
        b->stats.filtered++;
        return;
    }
    if (needs_csum)
        kiv_ipv4_tcp_fill_checksums(pkt, total);
    size_t dlen = total + KIV_IP_TRAILER_LEN;
    if (dlen < KIV_IP_MIN_DATAGRAM)
        dlen = KIV_IP_MIN_DATAGRAM;
    memset(pkt + total, 0, dlen - total);
    b->out_len[b->out_count++] = dlen;
    b->out_used += dlen;
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}

void flush_out(KivTunBridge *b);

// A large packet the kernel's TCP handed over whole (the interface offers
// segmentation offload), at the free end of the batch: cut into the
// segments the kernel would otherwise have sent, each taken as one packet.
void from_tun_large(KivTunBridge *b, const VnetHdr &h, size_t len) {
    uint8_t *src = b->buf;
    memmove(src, b->out + b->out_used, len);
    if (kiv_ipv4_tcp_check(src, len) != KIV_IP_OK || h.gso_size == 0) {
        b->stats.not_ipv4_out++;
        return;
    }
    size_t ihl = static_cast<size_t>(src[0] & 0x0F) * 4;
    size_t hlen = ihl + static_cast<size_t>(src[ihl + 12] >> 4) * 4;
    size_t total = static_cast<size_t>(src[2] << 8 | src[3]);
    size_t payload = total - hlen;
    uint32_t id = static_cast<uint32_t>(src[4] << 8 | src[5]);
    uint32_t seq = get32(src + ihl + 4);
    uint8_t flags = src[ihl + 13];
    for (size_t off = 0; off < payload; off += h.gso_size, ++id) {
        size_t n = std::min<size_t>(h.gso_size, payload - off);
        size_t seg = hlen + n;
        if (b->out_count == kBatchMax ||
            kBatchBytes - b->out_used < seg + KIV_IP_TRAILER_LEN + KIV_IP_MIN_DATAGRAM)
            flush_out(b);
        uint8_t *p = b->out + b->out_used;
        memcpy(p, src, hlen);
        memcpy(p + hlen, src + hlen + off, n);
        put16(p + 2, seg);
        put16(p + 4, id & 0xFFFF);
        put32(p + ihl + 4, seq + static_cast<uint32_t>(off));
        uint8_t f = flags;
        if (off + n < payload)
            f &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
        if (off > 0)
            f &= static_cast<uint8_t>(~kTcpCwr);
        p[ihl + 13] = f;
        kiv_ipv4_tcp_fill_checksums(p, seg);
        from_tun(b, seg, false);
    }
}

void count_sent(KivTunBridge *b, bool ok, int datagrams) {
    if (ok)
        b->stats.to_udp += static_cast<uint64_t>(datagrams);
    else
        b->stats.write_failed += static_cast<uint64_t>(datagrams);
}

// Sends count datagrams of size each (the last may be shorter) lying back
// to back at data in one system call; the kernel cuts them apart, so the
// peer receives exactly the datagrams one send each would give. False when
// the kernel refuses the segmentation itself.
bool send_segmented(KivTunBridge *b, const uint8_t *data, size_t bytes, size_t each, int count) {
    iovec iov = {const_cast<uint8_t *>(data), bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg = {};
    msg.msg_name = &b->peer;
    msg.msg_namelen = sizeof b->peer;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t size = static_cast<uint16_t>(each);
    memcpy(CMSG_DATA(cm), &size, sizeof size);
    ssize_t n = sendmsg(b->udp_fd, &msg, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(bytes)) {
        count_sent(b, true, count);
        return true;
    }
    if (n < 0 && (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP))
        return false;
    count_sent(b, false, count);
    return true;
}

// Sends what the batch holds: runs of equal datagrams (a full-sized TCP
// burst) in one segmented send each, anything else one datagram a send.
void flush_out(KivTunBridge *b) {
    const uint8_t *p = b->out;
    for (int i = 0; i < b->out_count;) {
        size_t each = b->out_len[i];
        size_t bytes = each;
        int j = i + 1;
        while (j < b->out_count && j - i < kSegmentsMax && b->out_len[j] <= each &&
               bytes + b->out_len[j] <= kUdpMax) {
            bytes += b->out_len[j];
            // Only the last of a run may be shorter than the others.
            if (b->out_len[j++] < each)
                break;
        }
        int count = j - i;
        if (count > 1 && b->segment_offload && send_segmented(b, p, bytes, each, count)) {
            p += bytes;
            i = j;
            continue;
        }
        if (count > 1)
            b->segment_offload = false;
        for (; i < j; ++i) {
            size_t dlen = b->out_len[i];
            ssize_t n = sendto(b->udp_fd, p, dlen, MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr *>(&b->peer), sizeof b->peer);
            count_sent(b, n == static_cast<ssize_t>(dlen), 1);
            p += dlen;
        }
    }
    b->out_count = 0;
    b->out_used = 0;
}

// Drains both descriptors once: what the peer sent first (its
// acknowledgements let the kernel queue more), then what the kernel queued,
// in batches. Returns packets moved or -1.
int drain(KivTunBridge *b) {
    int moved = 0;
    for (;;) {
        bool any = false;
        for (int i = 0; i < kBatchMax; ++i) {
            sockaddr_in from = {};
            iovec iov = {b->buf, kBufSize};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr msg = {};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(b->udp_fd, &msg, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                    errno == ECONNREFUSED)
                    break;
                flush_run(b);
                kiv_diag("tun bridge: %s: UDP receive failed: %s\n", b->name, strerror(errno));
                return -1;
            }
            // Datagrams of one size that arrived together come as one
            // buffer (UDP_GRO), each but the last exactly that size.
            size_t each = static_cast<size_t>(n);
            for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
                if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                    int size = 0;
                    memcpy(&size, CMSG_DATA(cm), sizeof size);
                    if (size > 0)
                        each = static_cast<size_t>(size);
                }
            for (size_t off = 0; from.sin_family == AF_INET && off < static_cast<size_t>(n);
                 off += each) {
                from_udp(b, b->buf + off, std::min(each, static_cast<size_t>(n) - off), from);
                moved++;
            }
            any = true;
        }
        flush_run(b);
        // Each read leaves room for the largest packet and its trailer.
        while (b->out_count < kBatchMax && kBatchBytes - b->out_used >= kBufSize) {
            VnetHdr h = {};
            iovec iov[2] = {{&h, sizeof h}, {b->out + b->out_used, kBufSize - KIV_IP_TRAILER_LEN}};
            ssize_t n = b->vnet ? readv(b->tun_fd, iov, 2) : readv(b->tun_fd, iov + 1, 1);
            if (n >= 0 && b->vnet)
                n = n < static_cast<ssize_t>(sizeof h) ? 0 : n - static_cast<ssize_t>(sizeof h);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    break;
                flush_out(b);
                kiv_diag("tun bridge: %s: interface read failed: %s\n", b->name, strerror(errno));
                return -1;
            }
            if (h.gso_type == kVnetGsoTcpV4)
                from_tun_large(b, h, static_cast<size_t>(n));
            else if (h.gso_type != kVnetGsoNone)
                b->stats.not_ipv4_out++; // never offered
            else
                from_tun(b, static_cast<size_t>(n), (h.flags & kVnetNeedsCsum) != 0);
            moved++;
            any = true;
        }
        flush_out(b);
        if (!any)
            return moved;
    }
}

} // namespace

extern "C" KivTunBridge *kiv_tun_bridge_create(const KivTunBridgeConfig *cfg) {
    if (!cfg || (cfg->if_name && strlen(cfg->if_name) >= IFNAMSIZ)) {
        kiv_diag("tun bridge: bad configuration\n");
        return nullptr;
    }
    KivTunBridge *b = new (std::nothrow) KivTunBridge;
    if (!b) {
        kiv_diag("tun bridge: out of memory\n");
        return nullptr;
    }
    b->tun_fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (b->tun_fd < 0) {
        kiv_diag("tun bridge: cannot open /dev/net/tun: %s\n", strerror(errno));
        delete b;
        return nullptr;
    }
    ifreq ifr = {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (cfg->if_name)
        set_name(&ifr, cfg->if_name);
    int vnet_size = sizeof(VnetHdr);
    b->vnet = ioctl(b->tun_fd, TUNSETIFF, &ifr) == 0 &&
              ioctl(b->tun_fd, TUNSETVNETHDRSZ, &vnet_size) == 0;
    b->coalesce = b->vnet;
    // Without this the kernel cuts every burst into packets itself, and the
    // bridge reads them one by one. Checksums may be left for the bridge.
    if (b->vnet)
        ioctl(b->tun_fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4));
    if (!b->vnet) {
        close(b->tun_fd);
        b->tun_fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    }
    if (b->tun_fd < 0 || (!b->vnet && ioctl(b->tun_fd, TUNSETIFF, &ifr) < 0)) {
        kiv_diag("tun bridge: TUNSETIFF %s failed: %s\n", cfg->if_name ? cfg->if_name : "",
                 strerror(errno));
        kiv_tun_bridge_destroy(b);
        return nullptr;
    }
    memcpy(b->name, ifr.ifr_name, IFNAMSIZ);
    b->name[IFNAMSIZ - 1] = 0;
    if (configure(b, cfg)) {
        kiv_tun_bridge_destroy(b);
        return nullptr;
    }
    if (cfg->udp_fd >= 0) {
        b->udp_fd = cfg->udp_fd;
    } else {
        b->udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        b->own_udp = b->udp_fd >= 0;
        if (b->udp_fd < 0 || bind(b->udp_fd, reinterpret_cast<const sockaddr *>(&cfg->local),
                                  sizeof cfg->local) < 0) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &cfg->local.sin_addr, text, sizeof text);
            kiv_diag("tun bridge: cannot bind UDP %s:%d: %s\n", text, ntohs(cfg->local.sin_port),
                     strerror(errno));
            kiv_tun_bridge_destroy(b);
            return nullptr;
        }
    }
    // Lets a run of datagrams that arrives together be taken in one call.
    int one = 1;
    setsockopt(b->udp_fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    b->filter = cfg->filter;
    b->filter_ctx = cfg->filter_ctx;
    if (cfg->peer.sin_addr.s_addr != 0) {
        b->peer = cfg->peer;
        b->peer.sin_family = AF_INET;
    }
    return b;
}

extern "C" int kiv_tun_bridge_run(KivTunBridge *b, int timeout_ms) {
    if (!b)
        return -1;
    const int64_t deadline = kiv_deadline_after_ms(timeout_ms); // negative: none
    int moved = 0;
    for (;;) {
        int n = drain(b);
        if (n < 0)
            return -1;
        moved += n;
        if (timeout_ms >= 0 && kiv_now_us() >= deadline)
            return moved;
        pollfd fds[2] = {{b->udp_fd, POLLIN, 0}, {b->tun_fd, POLLIN, 0}};
        if (kiv_wait_or_signal(fds, 2, deadline) < 0) {
            if (errno != EINTR) {
                kiv_diag("tun bridge: %s: poll failed: %s\n", b->name, strerror(errno));
                return -1;
            }
            if (timeout_ms < 0) // a signal ends an unbounded run
                return moved;
        }
    }
}

extern "C" int kiv_tun_bridge_tun_fd(const KivTunBridge *b) {
    return b ? b->tun_fd : -1;
}

extern "C" int kiv_tun_bridge_udp_fd(const KivTunBridge *b) {
    return b ? b->udp_fd : -1;
}

extern "C" const char *kiv_tun_bridge_name(const KivTunBridge *b) {
    return b ? b->name : "";
}

extern "C" sockaddr_in kiv_tun_bridge_peer(const KivTunBridge *b) {
    return b ? b->peer : sockaddr_in{};
}

extern "C" void kiv_tun_bridge_stats(const KivTunBridge *b, KivTunBridgeStats *out) {
    if (out)
        *out = b ? b->stats : KivTunBridgeStats{};
}

extern "C" void kiv_tun_bridge_destroy(KivTunBridge *b) {
    if (!b)
        return;
    if (b->tun_fd >= 0)
        close(b->tun_fd);
    if (b->own_udp && b->udp_fd >= 0)
        close(b->udp_fd);
    delete b;
}
