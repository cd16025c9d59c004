// Outgoing datagrams byte for byte, the link's peer handling and the
// checks on received datagrams.
#include "harness.h"

using namespace tcpou_test;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

class WireLink : public EngineTest {};

// The clock feeds the initial sequence number: the low half of t, 0x23A9, appears byte-swapped
// above 16 zero bits, giving 0xA9230000. Any other clock value would change the expected bytes.
TEST_F(WireLink, SynIsByteExactWithMssOptionAndPadding) {
    advance(74565); // t = 74665 = 0x000123A9
    ConnPtr c = new_conn();
    tcp_open(c.get(), 0, kPeer, 65433, nullptr);
    auto rx = recv();
    ASSERT_TRUE(rx);
    // The total length 0x2C is 44: 20 bytes of IPv4 header and 24 of TCP, which the data offset 6
    // in 0x60 also states. Both checksum fields stay zero.
    std::vector<uint8_t> want = bytes({
        0x45, 0x00, 0x00, 0x2C, 0x00, 0x01, 0x00, 0x00, 0xFE, 0x06, 0x00, 0x00, // IPv4
        0x0A, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02,                         //
        0x04, 0x01, 0xFF, 0x99, 0xA9, 0x23, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // TCP
        0x60, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,                         //
        0x02, 0x04, 0x04, 0xB0,                                                 // MSS 1200
    });
    // The datagram is longer than the IPv4 total length: 16 zero bytes bring the 44 up to 60.
    want.resize(60, 0);
    EXPECT_EQ(rx->raw, want);
    EXPECT_EQ(c->seq_num, 0xA9230000u);
}

TEST_F(WireLink, BareAndFullSegmentsCarryTrailerAndIdentification) {
    ConnPtr c = accepted();
    // Taken before sending, so the checks hold however many packets the handshake used; each
    // packet sent adds one.
    uint16_t ident = ip_ident;
    tcp_send(c.get()); // nothing queued: one bare acknowledgement
    auto bare = recv();
    ASSERT_TRUE(bare);
    ASSERT_EQ(bare->raw.size(), 60u);
    // The length field counts the two headers only, not the 20 bytes of padding behind them.
    EXPECT_EQ(bare->raw[2] << 8 | bare->raw[3], 40);
    EXPECT_EQ(bare->raw[4] << 8 | bare->raw[5], ident + 1);
    EXPECT_EQ(bare->raw[32], 0x50);
    EXPECT_EQ(bare->raw[33], TCP_FLAG_ACK);
    EXPECT_EQ(bare->ack(), 1001u);
    for (size_t i = 40; i < 60; ++i)
        EXPECT_EQ(bare->raw[i], 0) << i;

    std::vector<uint8_t> data(1200);
    // The pattern repeats only after 256 bytes, so payload shifted by a few bytes would not
    // compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(tcp_write(c.get(), data.data(), 1200), 1200);
    auto full = recv();
    ASSERT_TRUE(full);
    // 40 header bytes, 1200 of data and a 14-byte trailer. The bare segment would come to 54 this
    // way and is sent as 60.
    ASSERT_EQ(full->raw.size(), 1254u);
    EXPECT_EQ(full->raw[2] << 8 | full->raw[3], 1240);
    EXPECT_EQ(full->raw[4] << 8 | full->raw[5], ident + 2);
    EXPECT_EQ(full->raw[33], TCP_FLAG_PSH | TCP_FLAG_ACK);
    EXPECT_EQ(std::vector<uint8_t>(full->raw.begin() + 40, full->raw.begin() + 1240), data);
    for (size_t i = 1240; i < 1254; ++i)
        EXPECT_EQ(full->raw[i], 0) << i;
}

TEST_F(WireLink, WithoutBoundPeerThePacketDestinationIsTheUdpDestination) {
    // With address and port both zero the link has no peer, so the SYN can reach the test's socket
    // only through the address and port given to tcp_open.
    link_peer_addr = 0;
    link_peer_port = 0;
    ConnPtr c = new_conn();
    my_ip_addr = INADDR_LOOPBACK;
    tcp_open(c.get(), 0, INADDR_LOOPBACK, ntohs(paddr.sin_port), nullptr);
    auto rx = recv();
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx->flags(), TCP_FLAG_SYN);
}

TEST_F(WireLink, ForeignSenderIsDroppedAndNewPortOfPeerIsFollowed) {
    ConnPtr c = accepted();
    // Another address on loopback: dropped, the binding stays.
    sockaddr_in other{};
    int ofd = udp_on(0x7F000002, &other);
    ASSERT_GE(ofd, 0);
    // The segment has the same ports and numbers as the one sent later from the moved socket, so
    // only the sender's address can decide its fate.
    send_raw(packet(from_peer(65432, TCP_FLAG_ACK, 1001, c->seq_num)), ofd);
    advance(1);
    tcp_tick(c.get());
    EXPECT_EQ(link_peer_port, paddr.sin_port);
    close(ofd);

    // Same address, new port: followed.
    sockaddr_in moved{};
    int mfd = udp_on(INADDR_LOOPBACK, &moved);
    send_raw(packet(from_peer(65432, TCP_FLAG_ACK, 1001, c->seq_num)), mfd);
    tcp_tick(c.get());
    EXPECT_EQ(link_peer_port, moved.sin_port);
    // The binding must also steer output: the bare acknowledgement, 60 bytes with padding, has to
    // arrive at the new port.
    tcp_send(c.get());
    char buf[100];
    EXPECT_EQ(::recv(mfd, buf, sizeof buf, MSG_DONTWAIT), 60);
    close(mfd);
}

TEST_F(WireLink, NonTcpDatagramRebindsPortButReachesNoConnection) {
    ConnPtr c = accepted();
    sockaddr_in moved{};
    int mfd = udp_on(INADDR_LOOPBACK, &moved);
    auto d = packet(from_peer(9999, TCP_FLAG_SYN, 1, 0)); // would draw a reset as TCP
    // Byte 9 of the IPv4 header is the protocol; 17 is UDP.
    d[9] = 17;
    send_raw(d, mfd);
    // Leaves time for the reset limiter, so that silence means the packet was ignored and not that
    // a reset was held back.
    advance(200);
    tcp_tick(c.get());
    EXPECT_EQ(link_peer_port, moved.sin_port);
    char buf[100];
    EXPECT_EQ(::recv(mfd, buf, sizeof buf, MSG_DONTWAIT), -1);
    // Another protocol is not a malformed datagram and must leave the counter alone.
    EXPECT_EQ(tcp_rx_malformed, 0u);
    close(mfd);
}

TEST_F(WireLink, NothingWaitingReturnsNullAtOnce) {
    uint8_t buf[1500];
    // A value no received length can have, so the check below shows that the output was left
    // untouched.
    int got = -1;
    EXPECT_EQ(_eth_arrived(buf, sizeof buf, &got), nullptr);
    EXPECT_EQ(got, -1);
}

// Datagrams whose lengths do not hold together are dropped and counted;
// they must neither reach a connection nor draw a reset.
TEST_F(WireLink, MalformedDatagramsAreDroppedAndCounted) {
    ConnPtr c = accepted();
    advance(500);
    // An unmatched SYN: a valid one draws a reset, so silence shows the drop.
    auto base = packet(from_peer(7777, TCP_FLAG_SYN, 1, 0));
    // Each edit breaks one length: 0x44 claims a 16-byte header, 0x4F one of 60 bytes in 50,
    // 0x07D0 a total of 2000, and 30 leaves 10 bytes for TCP. Offsets 4 and 15 claim TCP headers
    // of 16 and 60 bytes.
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> mangle;
    } cases[] = {
        {"shorter than an IPv4 header", [](auto &d) { d.resize(19); }},
        {"protocol byte missing", [](auto &d) { d.resize(9); }},
        {"header length below 20", [](auto &d) { d[0] = 0x44; }},
        {"header length beyond the data", [](auto &d) { d[0] = 0x4F, d.resize(50); }},
        {"total length beyond the data", [](auto &d) { d[2] = 0x07, d[3] = 0xD0; }},
        {"no room for the TCP header", [](auto &d) { d[2] = 0, d[3] = 30; }},
        {"data offset below 20", [](auto &d) { d[32] = 0x40 | (d[32] & 0x0F); }},
        {"data offset beyond the packet", [](auto &d) { d[32] = 0xF0 | (d[32] & 0x0F); }},
    };
    unsigned long counted = 0;
    for (const auto &k : cases) {
        // A fresh copy for each case keeps the edits from adding up.
        auto d = base;
        k.mangle(d);
        send_raw(d);
        advance(200); // past the reset limiter
        tcp_tick(c.get());
        EXPECT_FALSE(recv()) << k.name;
        // The count must rise by exactly one per datagram.
        EXPECT_EQ(tcp_rx_malformed, ++counted) << k.name;
    }
    EXPECT_EQ(c->state, TCP_ESTABLISHED);
    // Without this control, the silence above could also come from a base packet that never draws
    // a reset.
    send_raw(base); // the intact datagram is answered
    tcp_tick(c.get());
    auto rst = recv();
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->flags(), TCP_FLAG_RST);
}

TEST(WireCodec, OptionWalkStopsAtMalformedLengthsAndNeverReadsPast) {
    struct Case {
        std::vector<uint8_t> opts;
        // Expected result; 0 means no usable MSS option was found. 0x0218 is 536 and 0x05B4 is
        // 1460.
        uint16_t mss;
    } cases[] = {
        {{2, 4, 0x02, 0x18}, 536},
        {{1, 1, 2, 4, 0x05, 0xB4}, 1460},
        {{0, 2, 4, 0x02, 0x18}, 0},                  // end of list first
        {{8, 0, 2, 4, 0x02, 0x18}, 0},               // zero length would loop for ever
        {{2, 4, 0x02}, 0},                           // cut short
        {{3, 3, 7, 2, 4, 0x02, 0x18}, 536},          // unknown kind skipped
        {{2, 6, 0x02, 0x18, 0, 0}, 0},               // MSS must have length 4
        {{2, 4, 0x02, 0x18, 2, 4, 0x05, 0xB4}, 536}, // several: the lowest
        {{2, 4, 0x05, 0xB4, 2, 4, 0x02, 0x18}, 536},
    };
    for (const auto &k : cases) {
        std::vector<uint8_t> heap(k.opts); // exact size so ASan sees over-reads
        EXPECT_EQ(tcpou::options_mss(heap), k.mss);
    }
}

} // namespace
