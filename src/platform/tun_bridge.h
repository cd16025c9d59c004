// A point-to-point IP-in-UDP link over a Linux TUN interface.
//
// Datagrams that arrive on the bridge's UDP socket carry an IPv4 packet with
// a TCP segment, followed by a 14-byte zero trailer and zero padding to 60
// bytes (the user-space TCP transport's wire format). The bridge checks their
// lengths, fills in the IPv4 header and TCP checksums that the sender leaves
// at zero, and writes the packet into the TUN interface, where the kernel's
// own TCP takes it. Packets the kernel sends out of the interface go back to
// the bound UDP peer in the same format.
//
// The interface carries 127.0.0.1 unless told otherwise, with route_localnet
// on and its own reverse-path filtering off (set over rtnetlink, so a
// read-only /proc/sys does not matter), and its point-to-point peer, the
// far end (see remote_addr), so that a kernel socket bound to the
// interface (SO_BINDTODEVICE) accepts connections addressed to 127.0.0.1 and
// answers them through the interface. Creating it needs CAP_NET_ADMIN.
//
// What the peer sees does not depend on how the kernel and the bridge
// exchange packets: the interface carries virtio-net headers where the
// kernel has them, so that the kernel hands a burst over as one large packet
// (the bridge cuts it into the segments the kernel would have sent, and a
// run of equal datagrams leaves in one segmented UDP send), and consecutive
// segments from the peer go up the kernel's stack as one packet.
//
// Single-threaded: one caller drives the bridge with kiv_tun_bridge_run.
// The kernel removes the interface when its descriptor is last closed; a
// forked child inherits the descriptor, so a child that does not run the
// bridge should close kiv_tun_bridge_tun_fd, or the interface lives on
// until that child ends.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KivTunBridgeConfig {
    // Name of the interface to create; empty or null lets the kernel pick
    // ("tun0", ...). At most 15 characters.
    const char *if_name;
    // UDP socket to carry the datagrams on; the bridge does not close it,
    // and turns on UDP_GRO (a run of datagrams read as one buffer) on it.
    // Negative: the bridge opens its own socket bound to `local` and closes
    // it in kiv_tun_bridge_destroy.
    int udp_fd;
    struct sockaddr_in local;
    // UDP peer. Address 0: the first datagram received binds the peer. While
    // a peer is bound, datagrams from any other IPv4 address are dropped; a
    // new port from the bound address is followed (a NAT may change it).
    struct sockaddr_in peer;
    // Address of the interface, network byte order; 0 means 127.0.0.1.
    uint32_t if_addr;
    // Address of the far end's TCP, network byte order, routed through the
    // interface as its point-to-point peer. The route is not optional: with
    // reverse-path filtering on (net.ipv4.conf.all.rp_filter 1 or 2, which
    // the kernel applies whatever the interface's own value says) packets
    // from an address without a route through the interface are dropped
    // silently, and what the kernel sends on no socket's behalf (the reset
    // for a closed port) follows the routing table.
    // 0: the peer's inner address is its own business. The bridge gives the
    // far end an address of its own in 240.0.0.0/8, one per interface, as
    // the peer; the source address of the first packet the peer sends (and
    // the filter admits) is taken as the peer's, and on every packet the
    // bridge puts one address for the other, with the checksums mended, so
    // the kernel sees only its own and the peer only its own. The peer's
    // address thus changes no route of the host, and two interfaces whose
    // peers use the same address each keep their own route. Packets from
    // the peer with another inner source, or from the kernel to another
    // destination, are dropped (counted in other_address).
    uint32_t remote_addr;
    // Interface MTU; 0 means 1458, which keeps a full packet plus trailer
    // inside one 1500-byte UDP/IPv4 frame.
    int mtu;
    // Optional admission test, called with every well-formed IPv4/TCP
    // packet before it is forwarded: from_peer 1 for a datagram from the
    // UDP peer, 0 for a packet the kernel sent, each with the addresses the
    // peer sees. A zero result drops the packet (counted in filtered). Null
    // admits everything.
    int (*filter)(void *ctx, const uint8_t *packet, size_t len, int from_peer);
    void *filter_ctx;
};

// Counters since creation. dropped[] is indexed by KivIpCheck
// (platform/ip_checksum.h); index 0 stays 0.
struct KivTunBridgeStats {
    uint64_t to_tun;         // packets written into the interface
    uint64_t to_udp;         // datagrams sent to the peer
    uint64_t dropped[16];    // refused datagrams from the peer, by reason
    uint64_t foreign_sender; // datagrams from an address other than the peer's
    uint64_t no_peer;        // kernel packets dropped while no peer was known
    uint64_t not_ipv4_out;   // kernel packets that were not IPv4/TCP
    uint64_t write_failed;   // failed writes into the interface or sends
    uint64_t filtered;       // packets the admission test dropped (both ways)
    uint64_t other_address;  // packets not between the peer's and the far end's address
};

typedef struct KivTunBridge KivTunBridge;

// Creates and configures the interface and brings it up. Returns null after
// a diagnostic line when any step fails; nothing is left behind then.
KivTunBridge *kiv_tun_bridge_create(const struct KivTunBridgeConfig *config);

// Moves packets both ways until timeout_ms have passed (0: one pass over
// what is waiting, without blocking; negative: until an error). Blocks in
// poll between packets, so an idle bridge uses no CPU. Returns the number
// of packets moved, or -1 when the interface or the socket failed.
int kiv_tun_bridge_run(KivTunBridge *bridge, int timeout_ms);

// Descriptors to include in a caller's own poll set (readable = work
// waiting for kiv_tun_bridge_run with timeout 0).
int kiv_tun_bridge_tun_fd(const KivTunBridge *bridge);
int kiv_tun_bridge_udp_fd(const KivTunBridge *bridge);

// Name the kernel gave the interface.
const char *kiv_tun_bridge_name(const KivTunBridge *bridge);

// The UDP peer currently bound (address 0 when none yet).
struct sockaddr_in kiv_tun_bridge_peer(const KivTunBridge *bridge);

void kiv_tun_bridge_stats(const KivTunBridge *bridge, struct KivTunBridgeStats *out);

// Closes the interface (the kernel removes it) and the bridge's own socket.
// Null is ignored.
void kiv_tun_bridge_destroy(KivTunBridge *bridge);

#ifdef __cplusplus
}
#endif
