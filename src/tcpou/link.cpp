/*
 * Carries IPv4 packets inside UDP datagrams to a single peer. A packet is built in the shared
 * frame_buf, which _eth_formatpacket clears first, and _eth_send takes only its length;
 * _eth_arrived fills a buffer of the caller instead. The peer comes from _eth_bind or from the
 * first IPv4 datagram taken in. _eth_init has to set the socket before anything is sent or polled.
 */
#include "tcpou/link.h"

#include "tcpou/wire.h"

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

extern "C" {
int link_fd = -1;
uint32_t link_peer_addr = 0;
uint16_t link_peer_port = 0;
uint8_t frame_buf[1500 + 14];
}

extern "C" int _eth_init(int fd) {
    link_fd = fd;
    return 1;
}

extern "C" void _eth_bind(uint32_t addr, uint16_t port) {
    link_peer_addr = addr;
    link_peer_port = port;
}

extern "C" uint8_t *_eth_formatpacket(void) {
    memset(frame_buf, 0, sizeof frame_buf);
    return frame_buf;
}

extern "C" int _eth_send(int len) {
    if (len < tcpou::kIpHeaderLen || len > tcpou::kMaxPacket)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (link_peer_addr != 0) {
        to.sin_addr.s_addr = link_peer_addr;
        to.sin_port = link_peer_port;
    } else {
        // No peer yet: the packet's own destination doubles as the UDP one.
        memcpy(&to.sin_addr.s_addr, frame_buf + 16, 4);
        memcpy(&to.sin_port, frame_buf + 22, 2);
    }
    // A 40-byte packet grows to 54 with the trailer and is then raised to 60.
    int n = len + tcpou::kTrailerLen;
    if (n < tcpou::kMinDatagram)
        n = tcpou::kMinDatagram;
    ssize_t w = sendto(link_fd, frame_buf, static_cast<size_t>(n), 0,
                       reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return w > 0 ? 0 : -1;
}

extern "C" uint8_t *_eth_arrived(uint8_t *buf, int size, int *got) {
    for (;;) {
        pollfd pfd{link_fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN))
            return nullptr;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(link_fd, buf, static_cast<size_t>(size), 0,
                             reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0)
            return nullptr;
        if (from.sin_family != AF_INET)
            continue;
        if (link_peer_addr != 0 && from.sin_addr.s_addr != link_peer_addr)
            continue; // not our peer: dropped, the binding stays
        link_peer_addr = from.sin_addr.s_addr;
        // The port follows each accepted datagram, so a peer that keeps its address but changes
        // its port is still answered.
        link_peer_port = from.sin_port;
        if (got)
            *got = static_cast<int>(n);
        return buf;
    }
}
