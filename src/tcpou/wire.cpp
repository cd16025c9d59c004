/*
 * Translates between raw IPv4 packets carrying TCP and the structs used by the engine.
 * parse_segment checks each length before relying on it and hands out options and payload as views
 * into the datagram, which must therefore outlive the Segment. options_mss reads such an options
 * view, and build_segment writes the reverse direction into a buffer of the caller.
 */
#include "tcpou/wire.h"

#include <cstring>

namespace tcpou {

namespace {

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

} // namespace

int wire_protocol(Bytes dgram) {
    return dgram.size() > 9 ? dgram[9] : -1;
}

WireError parse_segment(Bytes dgram, Segment &out) {
    out = Segment{};
    if (dgram.size() < static_cast<size_t>(kIpHeaderLen))
        return WireError::too_short;
    ByteReader ip(dgram);
    // The low four bits count 32-bit words, so 0x45 gives a 20-byte header.
    int ihl = (ip.u8() & 0x0F) * 4;
    out.tos = ip.u8();
    int total = ip.u16();
    ip.skip(5); // identification, fragment field, time to live
    int proto = ip.u8();
    ip.skip(2); // header checksum
    out.src = ip.u32();
    out.dst = ip.u32();
    if (ihl < kIpHeaderLen || static_cast<size_t>(ihl) > dgram.size())
        return WireError::bad_header_length;
    if (static_cast<size_t>(total) > dgram.size())
        return WireError::bad_total_length;
    if (total < ihl)
        return WireError::bad_total_length;
    if (proto != kProtoTcp)
        return WireError::not_tcp;
    if (total - ihl < kTcpHeaderLen)
        return WireError::short_tcp;

    // Cut to the IP total length, so bytes after the packet never count as payload.
    Bytes tcp = dgram.subspan(static_cast<size_t>(ihl), static_cast<size_t>(total - ihl));
    ByteReader th(tcp);
    out.sport = th.u16();
    out.dport = th.u16();
    out.seq = th.u32();
    out.ack = th.u32();
    uint16_t off_flags = th.u16();
    out.window = th.u16();
    if (!th.ok())
        return WireError::short_tcp;
    // The top four bits count words too: 0x6012 means a 24-byte header, thus 4 option bytes, and
    // flags 0x012.
    int doff = (off_flags >> 12) * 4;
    if (doff < kTcpHeaderLen || static_cast<size_t>(doff) > tcp.size())
        return WireError::bad_data_offset;
    out.flags = off_flags & 0x0FFF;
    out.ip_hlen = ihl;
    out.total_len = total;
    out.tcp_len = total - ihl;
    out.tcp_hlen = doff;
    out.options = tcp.subspan(kTcpHeaderLen, static_cast<size_t>(doff - kTcpHeaderLen));
    out.payload = tcp.subspan(static_cast<size_t>(doff));
    return WireError::none;
}

uint16_t options_mss(Bytes options) {
    uint16_t mss = 0;
    ByteReader r(options);
    while (r.remaining() > 0) {
        uint8_t kind = r.u8();
        if (kind == 0)
            break;
        if (kind == 1)
            continue;
        if (r.remaining() == 0)
            break;
        uint8_t len = r.u8();
        // The length includes the kind and length bytes, so less than 2 is malformed. Scanning
        // stops there and keeps what was found so far.
        if (len < 2 || static_cast<size_t>(len - 2) > r.remaining())
            break;
        if (kind == 2 && len == 4) {
            // Several MSS options: the lowest is the one both ends can keep.
            uint16_t v = r.u16();
            if (v != 0 && (mss == 0 || v < mss))
                mss = v;
            continue;
        }
        r.skip(static_cast<size_t>(len - 2));
    }
    return mss;
}

// Returns the packet length, or -1 before writing anything if it exceeds kMaxPacket. The fragment
// field, both checksums and the urgent pointer are not written and keep what the buffer held.
int build_segment(uint8_t *out, const SegmentFields &f) {
    int tcp_hlen = kTcpHeaderLen + (f.mss_option ? 4 : 0);
    int total = kIpHeaderLen + tcp_hlen + static_cast<int>(f.payload.size());
    if (total > kMaxPacket)
        return -1;
    out[0] = 0x45;
    out[1] = f.tos;
    put16(out + 2, static_cast<uint16_t>(total));
    put16(out + 4, f.ident);
    out[8] = kTtl;
    out[9] = kProtoTcp;
    put32(out + 12, f.src);
    put32(out + 16, f.dst);
    uint8_t *t = out + kIpHeaderLen;
    put16(t, f.sport);
    put16(t + 2, f.dport);
    put32(t + 4, f.seq);
    put32(t + 8, f.ack);
    // A 24-byte header with only SYN set gives 0x6002.
    put16(t + 12, static_cast<uint16_t>((tcp_hlen / 4) << 12 | (f.flags & 0x0FFF)));
    put16(t + 14, f.window);
    if (f.mss_option) {
        t[20] = 0x02;
        t[21] = 0x04;
        put16(t + 22, f.mss);
    }
    if (!f.payload.empty())
        memcpy(t + tcp_hlen, f.payload.data(), f.payload.size());
    return total;
}

} // namespace tcpou
