#include "platform/ip_checksum.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

std::vector<uint8_t> from_hex(const char *hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        unsigned v;
        sscanf(hex + i, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// A SYN-ACK as the Linux kernel sent it out of a TUN interface: 127.0.0.1
// port 65433 to 10.77.0.2 port 1025, MSS option 1418, checksums by the kernel.
const char *kKernelSynAck = "4500002c000040004006b17c7f0000010a4d0002"
                            "ff990401ea71379fa92300016012fecc41530000"
                            "0204058a";

TEST(IpChecksum, FillsWhatTheKernelComputes) {
    std::vector<uint8_t> pkt = from_hex(kKernelSynAck);
    ASSERT_EQ(pkt.size(), 44u);
    EXPECT_EQ(kiv_ipv4_tcp_checksums_ok(pkt.data(), pkt.size()), 1);

    std::vector<uint8_t> zeroed = pkt;
    zeroed[10] = zeroed[11] = 0; // IPv4 header checksum
    zeroed[36] = zeroed[37] = 0; // TCP checksum
    EXPECT_EQ(kiv_ipv4_tcp_checksums_ok(zeroed.data(), zeroed.size()), 0);
    kiv_ipv4_tcp_fill_checksums(zeroed.data(), zeroed.size());
    EXPECT_EQ(zeroed, pkt);
}

TEST(IpChecksum, OddPayloadAndTrailerOutsideTheSum) {
    // 40-byte header pair + 5 payload bytes, then trailer bytes that must
    // not enter the TCP checksum.
    std::vector<uint8_t> pkt = from_hex("4500002d00010000fe0600000a4d00027f000001"
                                        "0401ff99a9230001ea7137a050181000000000006865"
                                        "6c6c6f");
    ASSERT_EQ(pkt.size(), 45u);
    std::vector<uint8_t> padded = pkt;
    padded.resize(60, 0xEE);
    ASSERT_EQ(kiv_ipv4_tcp_check(padded.data(), padded.size()), KIV_IP_OK);
    kiv_ipv4_tcp_fill_checksums(padded.data(), padded.size());
    EXPECT_EQ(kiv_ipv4_tcp_checksums_ok(padded.data(), padded.size()), 1);
    // The same packet with nothing behind it gets the same checksums.
    kiv_ipv4_tcp_fill_checksums(pkt.data(), pkt.size());
    EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), padded.begin()));
    // A flipped payload bit no longer verifies.
    padded[44] ^= 0x01;
    EXPECT_EQ(kiv_ipv4_tcp_checksums_ok(padded.data(), padded.size()), 0);
}

// A bare 40-byte segment in a 60-byte datagram, as the transport sends it.
std::vector<uint8_t> bare_datagram() {
    std::vector<uint8_t> d = from_hex("4500002800010000fe0600000a4d00027f000001"
                                      "0401ff99a9230001ea7137a05010100000000000");
    d.resize(60, 0);
    return d;
}

TEST(IpChecksum, LengthChecks) {
    struct Edit {
        size_t at;
        uint8_t value;
    };
    struct Case {
        const char *name;
        size_t len; // bytes received
        std::vector<Edit> edits;
        int want;
    };
    const Case cases[] = {
        {"whole datagram", 60, {}, KIV_IP_OK},
        {"packet without trailer", 40, {}, KIV_IP_OK},
        {"nothing", 0, {}, KIV_IP_SHORT_HEADER},
        {"19 bytes", 19, {}, KIV_IP_SHORT_HEADER},
        {"IPv6 version", 60, {{0, 0x65}}, KIV_IP_BAD_VERSION},
        {"header length 16", 60, {{0, 0x44}}, KIV_IP_BAD_HEADER_LEN},
        {"header length 60 of 40 bytes", 40, {{0, 0x4F}}, KIV_IP_BAD_HEADER_LEN},
        {"header length 24, total 44", 60, {{0, 0x46}, {3, 44}, {36, 0x50}}, KIV_IP_OK},
        {"total below header", 60, {{3, 19}}, KIV_IP_BAD_TOTAL_LEN},
        {"total beyond received", 60, {{3, 61}}, KIV_IP_BAD_TOTAL_LEN},
        {"total beyond a cut datagram", 39, {}, KIV_IP_BAD_TOTAL_LEN},
        {"don't-fragment is fine", 60, {{6, 0x40}}, KIV_IP_OK},
        {"more fragments", 60, {{6, 0x20}}, KIV_IP_FRAGMENT},
        {"fragment offset", 60, {{7, 0x01}}, KIV_IP_FRAGMENT},
        {"UDP", 60, {{9, 17}}, KIV_IP_NOT_TCP},
        {"TCP length 19", 60, {{3, 39}}, KIV_IP_SHORT_TCP},
        {"data offset 4", 60, {{32, 0x40}}, KIV_IP_BAD_DATA_OFFSET},
        {"data offset 6 in 20 bytes", 60, {{32, 0x60}}, KIV_IP_BAD_DATA_OFFSET},
        {"data offset 6 with MSS option", 60, {{32, 0x60}, {3, 44}}, KIV_IP_OK},
        {"data offset 15 in 40 bytes", 60, {{32, 0xF0}, {3, 60}}, KIV_IP_BAD_DATA_OFFSET},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> d = bare_datagram();
        for (const Edit &e : c.edits)
            d[e.at] = e.value;
        // Exactly len bytes, so a read past them shows under ASan.
        std::vector<uint8_t> got(d.begin(), d.begin() + static_cast<long>(c.len));
        EXPECT_EQ(kiv_ipv4_tcp_check(got.empty() ? nullptr : got.data(), got.size()), c.want)
            << c.name;
    }
}

} // namespace
