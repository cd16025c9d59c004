#include "platform/ip_checksum.h"

namespace {

uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint32_t sum16(const uint8_t *p, size_t len, uint32_t sum) {
    while (len > 1) {
        sum += get16(p);
        p += 2;
        len -= 2;
        if (sum & 0x80000000u)
            sum = (sum & 0xFFFF) + (sum >> 16);
    }
    if (len)
        sum += static_cast<uint32_t>(p[0]) << 8;
    return sum;
}

uint16_t fold(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Sum of the TCP pseudo header: addresses, protocol, TCP length.
uint32_t pseudo_sum(const uint8_t *pkt, size_t tcp_len) {
    uint32_t sum = sum16(pkt + 12, 8, 0);
    sum += 6;
    sum += static_cast<uint32_t>(tcp_len);
    return sum;
}

} // namespace

extern "C" const char *kiv_ip_check_text(int check) {
    switch (check) {
    case KIV_IP_OK:
        return "ok";
    case KIV_IP_SHORT_HEADER:
        return "shorter than an IPv4 header";
    case KIV_IP_BAD_VERSION:
        return "not IPv4";
    case KIV_IP_BAD_HEADER_LEN:
        return "bad IPv4 header length";
    case KIV_IP_BAD_TOTAL_LEN:
        return "bad IPv4 total length";
    case KIV_IP_FRAGMENT:
        return "IPv4 fragment";
    case KIV_IP_NOT_TCP:
        return "not TCP";
    case KIV_IP_SHORT_TCP:
        return "shorter than a TCP header";
    case KIV_IP_BAD_DATA_OFFSET:
        return "bad TCP data offset";
    default:
        return "unknown";
    }
}

extern "C" int kiv_ipv4_tcp_check(const uint8_t *buf, size_t len) {
    if (!buf || len < 20)
        return KIV_IP_SHORT_HEADER;
    if ((buf[0] >> 4) != 4)
        return KIV_IP_BAD_VERSION;
    size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
    if (ihl < 20 || ihl > len)
        return KIV_IP_BAD_HEADER_LEN;
    size_t total = get16(buf + 2);
    if (total < ihl || total > len)
        return KIV_IP_BAD_TOTAL_LEN;
    if (get16(buf + 6) & 0x3FFF) // more-fragments flag or an offset
        return KIV_IP_FRAGMENT;
    if (buf[9] != 6)
        return KIV_IP_NOT_TCP;
    size_t tcp_len = total - ihl;
    if (tcp_len < 20)
        return KIV_IP_SHORT_TCP;
    size_t doff = static_cast<size_t>(buf[ihl + 12] >> 4) * 4;
    if (doff < 20 || doff > tcp_len)
        return KIV_IP_BAD_DATA_OFFSET;
    return KIV_IP_OK;
}

extern "C" uint16_t kiv_inet_checksum(const void *data, size_t len, uint32_t partial) {
    return fold(sum16(static_cast<const uint8_t *>(data), len, partial));
}

extern "C" void kiv_ipv4_tcp_fill_checksums(uint8_t *pkt, size_t len) {
    (void)len;
    size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    size_t total = get16(pkt + 2);
    put16(pkt + 10, 0);
    put16(pkt + 10, kiv_inet_checksum(pkt, ihl, 0));
    uint8_t *tcp = pkt + ihl;
    size_t tcp_len = total - ihl;
    put16(tcp + 16, 0);
    put16(tcp + 16, kiv_inet_checksum(tcp, tcp_len, pseudo_sum(pkt, tcp_len)));
}

extern "C" int kiv_ipv4_tcp_checksums_ok(const uint8_t *pkt, size_t len) {
    (void)len;
    size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    size_t total = get16(pkt + 2);
    if (kiv_inet_checksum(pkt, ihl, 0) != 0)
        return 0;
    size_t tcp_len = total - ihl;
    return kiv_inet_checksum(pkt + ihl, tcp_len, pseudo_sum(pkt, tcp_len)) == 0;
}
