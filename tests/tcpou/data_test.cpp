// Payload in both directions and the four waits.
#include "harness.h"

using namespace tcpou_test;

namespace {

class Data : public EngineTest {
  protected:
    void peer_data(TcpConnection *c, uint32_t seq, size_t n, uint8_t fill = 'p') {
        std::vector<uint8_t> payload(n);
        for (size_t i = 0; i < n; ++i)
            payload[i] = static_cast<uint8_t>(fill + i);
        auto f = from_peer(c->local_port, TCP_FLAG_ACK | TCP_FLAG_PSH, seq, c->seq_num);
        f.payload = payload;
        send(f);
        tcp_tick(c);
    }
};

TEST_F(Data, AcknowledgementRemovesAckedFrontOfSendBuffer) {
    ConnPtr c = accepted();
    std::vector<uint8_t> data(1500);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    tcp_write(c.get(), data.data(), 1500);
    recv_all();
    uint32_t seq = c->seq_num;
    send(from_peer(65432, TCP_FLAG_ACK, 1001, seq + 1000));
    tcp_tick(c.get());
    EXPECT_EQ(c->tx_len, 500);
    EXPECT_EQ(c->seq_num, seq + 1000);
    EXPECT_EQ(0, memcmp(c->tx_buf, data.data() + 1000, 500));
}

TEST_F(Data, OverlappingGappedAndOverflowingSegments) {
    ConnPtr c = accepted();
    // 10 bytes already had: only the last 20 of 30 are taken.
    peer_data(c.get(), 991, 30, 0);
    EXPECT_EQ(c->rx_len, 20);
    EXPECT_EQ(c->rx_buf[0], 10);
    EXPECT_EQ(c->ack_num, 1021u);
    // A gap: nothing taken; the acknowledgement that follows repeats
    // the next byte expected.
    run_for(300, c.get());
    recv_all();
    peer_data(c.get(), 1026, 10);
    EXPECT_EQ(c->rx_len, 20);
    EXPECT_EQ(c->ack_num, 1021u);
    run_for(300, c.get());
    auto dup = recv_all();
    ASSERT_FALSE(dup.empty());
    EXPECT_EQ(dup[0].ack(), 1021u);
    // Wholly old data is ignored.
    peer_data(c.get(), 1000, 5);
    EXPECT_EQ(c->rx_len, 20);
    // A full buffer takes only what fits and acknowledges only that.
    c->rx_len = 4000;
    peer_data(c.get(), 1021, 1200);
    EXPECT_EQ(c->rx_len, 4096);
    EXPECT_EQ(c->ack_num, 1021u + 96);
}

TEST_F(Data, ReadEdgeCases) {
    ConnPtr c = accepted();
    peer_data(c.get(), 1001, 300, 0);
    recv_all();
    advance(5); // the arrival's own send-soon is pending
    uint8_t buf[300];
    EXPECT_EQ(tcp_read(c.get(), buf, 0), 0);
    EXPECT_EQ(c->rx_len, 300);
    EXPECT_TRUE(recv_all().empty());

    EXPECT_EQ(tcp_read(c.get(), buf, 100), 100);
    EXPECT_EQ(c->rx_len, 200);
    EXPECT_EQ(c->rx_buf[0], 100);
    EXPECT_EQ(c->retx_state, RETX_SOON);
    EXPECT_TRUE(recv_all().empty());

    EXPECT_EQ(tcp_read(c.get(), nullptr, 50), 50); // discarded
    EXPECT_EQ(c->rx_buf[0], 150);
    EXPECT_EQ(tcp_read(c.get(), buf, -1), 150);
    EXPECT_EQ(buf[0], 150);
    auto win = recv();
    ASSERT_TRUE(win);
    EXPECT_EQ(win->seg().window, 4096);
}

TEST_F(Data, WriteAcceptsOnlyInEstablishedAndBatchesSmallAdditions) {
    ConnPtr s = new_conn();
    tcp_open(s.get(), 0, kPeer, kPeerPort, nullptr);
    uint8_t b[5000] = {};
    EXPECT_EQ(tcp_write(s.get(), b, 10), 0); // SYN-SENT
    tcp_abort(s.get());
    recv_all();

    ConnPtr c = accepted();
    EXPECT_EQ(tcp_write(c.get(), b, 5000), 4096);
    EXPECT_FALSE(recv_all().empty()); // sent at once
    c->tx_len = 0;
    c->in_flight = 0;

    struct Case {
        int queued;
        bool at_once;
    } cases[] = {{200, false}, {700, true}};
    for (const auto &k : cases) {
        c->tx_len = k.queued;
        c->in_flight = k.queued;
        c->retx_state = RETX_NONE;
        c->next_tx = get_time() + 5000;
        recv_all();
        EXPECT_EQ(tcp_write(c.get(), b, 100), 100);
        EXPECT_EQ(!recv_all().empty(), k.at_once) << k.queued;
    }

    c->state = TCP_LAST_ACK;
    EXPECT_EQ(tcp_write(c.get(), b, 10), 0);
}

TEST_F(Data, WaitInputReturnsWithoutTickingWhenDataWaits) {
    ConnPtr c = accepted();
    peer_data(c.get(), 1001, 10);
    send(from_peer(65432, TCP_FLAG_ACK, 1011, c->seq_num));
    int status = 99;
    EXPECT_EQ(sock_wait_input(c.get(), 1000, &status), SOCK_OK);
    EXPECT_EQ(status, SOCK_OK);
    pollfd p{efd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1); // the second datagram was not taken in
}

TEST_F(Data, WaitInputReportsStateWhenNotEstablished) {
    ConnPtr c = accepted();
    c->state = TCP_LAST_ACK;
    EXPECT_EQ(sock_wait_input(c.get(), 1000, nullptr), SOCK_NOT_ESTABLISHED);
    EXPECT_NE(diag().find("<sock_wait_input:1628>TCP state=9\n"), std::string::npos);
}

TEST_F(Data, WaitInputDeadlineClosesConnection) {
    ConnPtr c = accepted();
    uint32_t start = get_time();
    EXPECT_EQ(sock_wait_input(c.get(), 15000, nullptr), SOCK_DEADLINE);
    EXPECT_GE(get_time() - start, 15001u);
    EXPECT_LE(get_time() - start, 16100u);
    EXPECT_STREQ(c->message, "Connection timed out");
    EXPECT_EQ(c->state, TCP_FIN_WAIT_1);
    EXPECT_NE(diag().find("<sock_wait_input:1639>Connection timed out\n"), std::string::npos);
    // Blocked between rounds instead of spinning: one wait per engine event.
    EXPECT_LT(FakeClock::waits, 200);
}

TEST_F(Data, WaitInputReturnsAsSoonAsThePeerCloses) {
    ConnPtr c = accepted();
    uint32_t fin_at = 0;
    FakeClock::on_wait = [&] {
        if (fin_at == 0 && get_time() > 3000) {
            send(from_peer(65432, TCP_FLAG_FIN | TCP_FLAG_ACK, 1001, c->seq_num));
            fin_at = get_time();
        }
    };
    EXPECT_EQ(sock_wait_input(c.get(), 15000, nullptr), SOCK_NOT_ESTABLISHED);
    ASSERT_NE(fin_at, 0u);
    EXPECT_LE(get_time() - fin_at, 1u);
}

TEST_F(Data, WaitClosedAbortsWhenFinIsNotAcknowledgedInTime) {
    ConnPtr c = accepted();
    tcp_close(c.get());
    recv_all();
    uint32_t start = get_time();
    EXPECT_EQ(sock_wait_closed(c.get(), 1, nullptr), SOCK_DEADLINE);
    EXPECT_GE(get_time() - start, 2u);
    EXPECT_STREQ(c->message, "Close timed out");
    EXPECT_EQ(c->protocol, 0);
    auto r = recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flags(), TCP_FLAG_RST | TCP_FLAG_ACK);
}

TEST_F(Data, WaitClosedEndsGracefullyOnceFinIsAcknowledged) {
    ConnPtr c = accepted();
    tcp_close(c.get());
    uint32_t fin_seq = recv()->seq();
    FakeClock::on_wait = [&] { send(from_peer(65432, TCP_FLAG_ACK, 1001, fin_seq + 1)); };
    EXPECT_EQ(sock_wait_closed(c.get(), 5000, nullptr), SOCK_OK);
    EXPECT_EQ(c->state, TCP_CLOSED);
    EXPECT_EQ(conn_list, nullptr);
}

TEST_F(Data, WaitEstablishedOnResetReportsRemoteReset) {
    ConnPtr c = new_conn();
    tcp_open(c.get(), 0, kPeer, kPeerPort, nullptr);
    recv_all();
    send(from_peer(c->local_port, TCP_FLAG_RST | TCP_FLAG_ACK, 0, c->seq_num + 1));
    EXPECT_EQ(sock_wait_established(c.get(), 5000, nullptr), SOCK_DEADLINE);
    EXPECT_NE(diag().find("<sock_wait_established:1587>Remote reset connection\n"),
              std::string::npos);
}

TEST_F(Data, WaitEstablishedTimesOut) {
    ConnPtr c = new_conn();
    tcp_open(c.get(), 0, kPeer, kPeerPort, nullptr);
    EXPECT_EQ(sock_wait_established(c.get(), 3000, nullptr), SOCK_DEADLINE);
    EXPECT_STREQ(c->message, "Open timed out");
    EXPECT_NE(diag().find("<sock_wait_established:1594>Open timed out\n"), std::string::npos);
}

TEST_F(Data, WaitWriteReturnsOnceOneByteOfRoomExists) {
    ConnPtr c = accepted();
    std::vector<uint8_t> big(4096, 1);
    ASSERT_EQ(tcp_write(c.get(), big.data(), 4096), 4096);
    uint32_t seq = c->seq_num;
    FakeClock::on_wait = [&] { send(from_peer(65432, TCP_FLAG_ACK, 1001, seq + 1)); };
    EXPECT_EQ(sock_wait_write(c.get(), 5000, nullptr), SOCK_OK);
    EXPECT_EQ(c->tx_len, 4095);

    FakeClock::on_wait = nullptr;
    tcp_write(c.get(), big.data(), 1);
    EXPECT_EQ(sock_wait_write(c.get(), 2000, nullptr), SOCK_DEADLINE);
    EXPECT_STREQ(c->message, "Write timed out");
}

TEST_F(Data, SockWriteQueuesEverythingAsRoomAppears) {
    ConnPtr c = accepted();
    std::vector<uint8_t> data(10000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i % 251);
    std::vector<uint8_t> got;
    uint32_t base = c->seq_num;
    // The peer takes every segment in order and acknowledges it.
    FakeClock::on_wait = [&] {
        for (auto &r : recv_all()) {
            auto s = r.seg();
            uint32_t off = s.seq - base;
            if (off == got.size())
                got.insert(got.end(), s.payload.begin(), s.payload.end());
        }
        send(from_peer(65432, TCP_FLAG_ACK, 1001, base + static_cast<uint32_t>(got.size())));
    };
    EXPECT_EQ(sock_write(c.get(), data.data(), 10000, 30000), 10000);
    while (got.size() < data.size() && get_time() < 60000) {
        FakeClock::on_wait();
        run_for(50, c.get());
    }
    EXPECT_EQ(got, data);
}

TEST_F(Data, SockWriteOnDeadConnectionWritesNothing) {
    ConnPtr c = accepted();
    tcp_abort(c.get());
    uint8_t b[10] = {};
    EXPECT_EQ(sock_write(c.get(), b, 10, 1000), 0);
}

} // namespace
