// The connection state machine, one exchange per transition.
#include "harness.h"

using namespace tcpou_test;

namespace {

// Takes single connections through the state machine by hand-made peer segments, calling the tcp_
// functions directly on a TcpConnection without the socket table. A test gets its connection from
// new_conn(), accepted() or connected(), feeds it through peer(), which sends one segment and runs
// one tick, and then checks state, deadline and replies before the next step. Numbers follow the
// TCP rule that SYN and FIN take up one sequence number each: after accepted() the peer goes on at
// 1001, and a FIN sent there is acknowledged as 1002. recv_all() often serves only to discard
// output, so that the next check sees just the reply to its own segment.
class States : public EngineTest {
  protected:
    // The tick comes right after the send, so on return the segment is processed and immediate
    // replies can be received. A different sport makes the segment come from a stranger to the
    // connection.
    void peer(TcpConnection *c, uint16_t flags, uint32_t seq, uint32_t ack,
              std::vector<uint8_t> payload = {}, uint16_t sport = kPeerPort) {
        auto f = from_peer(c->local_port, flags, seq, ack, sport);
        f.payload = payload;
        send(f);
        tcp_tick(c);
    }
};

TEST_F(States, PassiveOpenTakesOnlyThePeersSyn) {
    ConnPtr c = new_conn();
    tcp_listen(c.get(), 65432, 0, 0, nullptr, 0);
    EXPECT_EQ(c->state, TCP_LISTEN);
    advance(1);
    auto syn = from_peer(65432, TCP_FLAG_SYN, 1000, 0);
    syn.tos = 0x10;
    syn.mss_option = true;
    syn.mss = 500; // options of a SYN in LISTEN are not taken
    send(syn);
    tcp_tick(c.get());
    EXPECT_EQ(c->state, TCP_SYN_RECEIVED);
    EXPECT_EQ(c->peer_port, kPeerPort);
    EXPECT_EQ(c->local_addr, kLocal);
    // The type of service is copied from the peer's SYN and used for our own segments: byte 1 of
    // the answer's IP header is checked for it below.
    EXPECT_EQ(c->tos, 0x10);
    EXPECT_EQ(c->mss, 1200);
    // The listener had no deadline; the SYN starts one of 30000 for the rest of the handshake.
    EXPECT_EQ(c->conn_deadline, get_time() + 30000);
    auto synack = recv();
    ASSERT_TRUE(synack);
    EXPECT_EQ(synack->raw[1], 0x10);

    // A SYN from another port finds no listener: reset.
    advance(200);
    // The listening connection has been taken by the first peer and no longer stands for others.
    // The clock is moved on beforehand because reset replies are rate-limited.
    peer(c.get(), TCP_FLAG_SYN, 9, 0, {}, kPeerPort + 1);
    auto rst = recv();
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->flags(), TCP_FLAG_RST);

    // The repeated SYN is answered again.
    peer(c.get(), TCP_FLAG_SYN, 1000, 0);
    auto again = recv();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->flags(), TCP_FLAG_SYN | TCP_FLAG_ACK);

    // Payload in the final ACK is not taken.
    auto f = from_peer(65432, TCP_FLAG_ACK, 1001, c->seq_num + 1);
    // 0x9000 is 36864, more than the connection will store: peer_window is expected at the cap of
    // 0x7FFF, that is 32767.
    f.window = 0x9000;
    std::vector<uint8_t> data{1, 2, 3};
    f.payload = data;
    send(f);
    tcp_tick(c.get());
    EXPECT_EQ(c->state, TCP_ESTABLISHED);
    EXPECT_EQ(c->rx_len, 0);
    EXPECT_EQ(c->peer_window, 0x7FFF);
    // Once established, the handshake deadline is lifted; 0 means none.
    EXPECT_EQ(c->conn_deadline, 0u);
}

// Lowered, never raised, and never below 48 bytes, however small the offer.
TEST_F(States, ActiveOpenTakesPeerMssOnlyWhenSmaller) {
    const std::pair<uint16_t, uint16_t> cases[] = {
        {536, 536}, {1460, 1200}, {48, 48}, {47, 48}, {1, 48}};
    for (auto [offered, kept] : cases) {
        ConnPtr c = new_conn();
        tcp_open(c.get(), 0, kPeer, kPeerPort, nullptr);
        EXPECT_EQ(c->state, TCP_SYN_SENT);
        EXPECT_EQ(c->conn_deadline, get_time() + 20000);
        recv_all();
        auto f = from_peer(c->local_port, TCP_FLAG_SYN | TCP_FLAG_ACK, 7000, c->seq_num + 1);
        f.mss_option = true;
        f.mss = offered;
        send(f);
        tcp_tick(c.get());
        EXPECT_EQ(c->state, TCP_ESTABLISHED);
        EXPECT_EQ(c->mss, kept);
        EXPECT_EQ(c->ack_num, 7001u);
        auto ack = recv();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->flags(), TCP_FLAG_ACK);
        EXPECT_EQ(ack->ack(), 7001u);
        tcp_abort(c.get());
        recv_all();
    }
}

TEST_F(States, SynSentAnswersWrongAcknowledgementWithResetAndSyn) {
    ConnPtr c = new_conn();
    tcp_open(c.get(), 0, kPeer, kPeerPort, nullptr);
    recv_all();
    // The only valid acknowledgement here is seq_num + 1. One off by 98 draws a reset first and
    // then our SYN again, and the open goes on.
    peer(c.get(), TCP_FLAG_SYN | TCP_FLAG_ACK, 7000, c->seq_num + 99);
    auto out = recv_all();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0].flags(), TCP_FLAG_RST);
    EXPECT_EQ(out[1].flags(), TCP_FLAG_SYN);
    EXPECT_EQ(c->state, TCP_SYN_SENT);
}

TEST_F(States, SimultaneousOpenAcknowledgesThePeersSyn) {
    ConnPtr c = new_conn();
    tcp_open(c.get(), 0, kPeer, kPeerPort, nullptr);
    recv_all();
    // A SYN without ACK means that both sides opened at once. The state moves on silently, and the
    // answer comes only with the peer's next segment, acknowledging 7000 + 1.
    peer(c.get(), TCP_FLAG_SYN, 7000, 0);
    EXPECT_EQ(c->state, TCP_SYN_RECEIVED);
    EXPECT_TRUE(recv_all().empty()); // nothing sent at once
    peer(c.get(), TCP_FLAG_SYN | TCP_FLAG_ACK, 7000, c->seq_num + 1);
    auto synack = recv();
    ASSERT_TRUE(synack);
    EXPECT_EQ(synack->ack(), 7001u);
}

TEST_F(States, SynSentWithoutSynDrawsReset) {
    ConnPtr c = new_conn();
    tcp_open(c.get(), 0, kPeer, kPeerPort, nullptr);
    recv_all();
    advance(1);
    // An ACK without SYN can't belong to this open. The reset takes its sequence number from the
    // segment's acknowledgement, 12345, so that it fits what the sender expects.
    peer(c.get(), TCP_FLAG_ACK, 7000, 12345);
    auto r = recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flags(), TCP_FLAG_RST);
    EXPECT_EQ(r->seq(), 12345u);
}

TEST_F(States, OrderlyCloseThroughFinWait2) {
    ConnPtr c = accepted();
    // tcp_close() fills in its message only where there is none, so an earlier one has to be
    // cleared to see it.
    c->message = nullptr;
    tcp_close(c.get());
    EXPECT_EQ(c->state, TCP_FIN_WAIT_1);
    EXPECT_STREQ(c->message, "Connection closed normally");
    // Each stage of the close sets its own, shorter limit: 4000 for the acknowledgement of our
    // FIN, 3000 for the peer's FIN, and 2000 once closed.
    EXPECT_EQ(c->conn_deadline, get_time() + 4000);
    auto fin = recv();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->flags(), TCP_FLAG_FIN | TCP_FLAG_ACK);
    uint32_t fin_seq = fin->seq();

    // fin_seq + 1 covers the FIN itself. This acknowledges our side only, so the connection still
    // waits for the peer to close.
    peer(c.get(), TCP_FLAG_ACK, 1001, fin_seq + 1);
    EXPECT_EQ(c->state, TCP_FIN_WAIT_2);
    EXPECT_EQ(c->conn_deadline, get_time() + 3000);

    peer(c.get(), TCP_FLAG_FIN | TCP_FLAG_ACK, 1001, fin_seq + 1);
    EXPECT_EQ(c->state, TCP_CLOSED);
    EXPECT_EQ(c->conn_deadline, get_time() + 2000);
    auto last = recv_all();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last[0].flags(), TCP_FLAG_ACK);
    EXPECT_EQ(last[0].ack(), 1002u);
}

TEST_F(States, CloseMessageIsKeptWhenAlreadySet) {
    ConnPtr c = accepted();
    c->message = "earlier";
    tcp_close(c.get());
    EXPECT_STREQ(c->message, "earlier");
}

TEST_F(States, FinAckInFinWait1ClosesAtOnce) {
    ConnPtr c = accepted();
    tcp_close(c.get());
    uint32_t fin_seq = recv()->seq();
    // One segment does both jobs, acknowledging our FIN and bringing the peer's, so FIN_WAIT_2 is
    // skipped. Both numbers move on by one for the two FINs.
    peer(c.get(), TCP_FLAG_FIN | TCP_FLAG_ACK, 1001, fin_seq + 1);
    EXPECT_EQ(c->state, TCP_CLOSED);
    EXPECT_EQ(c->seq_num, fin_seq + 1);
    EXPECT_EQ(c->ack_num, 1002u);
    auto ack = recv();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->flags(), TCP_FLAG_ACK);
}

TEST_F(States, CloseWithQueuedDataWaitsForTheAcknowledgement) {
    ConnPtr c = accepted();
    std::vector<uint8_t> data(300, 9);
    c->peer_window = 0; // keep the data queued
    tcp_write(c.get(), data.data(), 300);
    recv_all();
    tcp_close(c.get());
    // The FIN may not overtake queued data, so the close is only noted in the state and the flags
    // still say PSH and ACK.
    EXPECT_EQ(c->state, TCP_CLOSE_QUEUED);
    EXPECT_EQ(c->send_flags & (TCP_FLAG_PSH | TCP_FLAG_ACK), TCP_FLAG_PSH | TCP_FLAG_ACK);
    EXPECT_EQ(c->outstanding, 1);
    // seq_num stands at the first unacknowledged byte. With 300 bytes queued, seq + 300
    // acknowledges them all, and the FIN that follows at once takes that same number.
    uint32_t seq = c->seq_num;
    peer(c.get(), TCP_FLAG_ACK, 1001, seq + 300);
    EXPECT_EQ(c->tx_len, 0);
    EXPECT_EQ(c->state, TCP_FIN_WAIT_1);
    auto out = recv_all();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().flags(), TCP_FLAG_FIN | TCP_FLAG_ACK);
    EXPECT_EQ(out.back().seq(), seq + 300);
}

TEST_F(States, PeersFinIsAcknowledgedThenAnsweredWithOurFin) {
    ConnPtr c = accepted();
    std::vector<uint8_t> data(50, 'd');
    peer(c.get(), TCP_FLAG_ACK | TCP_FLAG_PSH, 1001, c->seq_num, data);
    recv_all();
    // The 50 bytes took 1001 to 1050, so the FIN is numbered 1051 and both replies acknowledge
    // 1052.
    peer(c.get(), TCP_FLAG_FIN | TCP_FLAG_ACK, 1051, c->seq_num);
    EXPECT_EQ(c->state, TCP_LAST_ACK);
    EXPECT_STREQ(c->message, "Connection closed");
    auto out = recv_all();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags(), TCP_FLAG_ACK); // bare acknowledgement, then our FIN
    EXPECT_EQ(out[0].ack(), 1052u);
    EXPECT_EQ(out[1].flags(), TCP_FLAG_FIN | TCP_FLAG_ACK);
    EXPECT_EQ(out[1].ack(), 1052u);
    EXPECT_EQ(c->rx_len, 50); // still readable
    uint32_t fin_seq = out[1].seq();

    // The peer repeats its FIN and still acknowledges only fin_seq, so it has not seen ours; the
    // FIN is sent again.
    peer(c.get(), TCP_FLAG_FIN | TCP_FLAG_ACK, 1051, fin_seq); // repeated FIN
    out = recv_all();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].flags(), TCP_FLAG_FIN | TCP_FLAG_ACK);
    peer(c.get(), TCP_FLAG_ACK, 1052, fin_seq + 1);
    EXPECT_EQ(c->state, TCP_CLOSED);
    // Unread data keeps a closed connection alive: protocol stays set until the 50 bytes are read,
    // and only then does the tick report it as gone.
    EXPECT_EQ(c->protocol, TCP_PROTO); // alive until the data is read
    uint8_t buf[64];
    EXPECT_EQ(tcp_read(c.get(), buf, sizeof buf), 50);
    EXPECT_EQ(tcp_tick(c.get()), 0);
}

// What Linux sends after MSG_MORE and close: the last data and the FIN in
// one segment.
TEST_F(States, FinRidingOnDataEndsTheStreamAtOnce) {
    ConnPtr c = accepted();
    std::vector<uint8_t> data(50, 'd');
    // The 50 bytes and the FIN count together: 1001 + 50 + 1 gives the 1052 acknowledged below.
    // The data stays readable although the state has already moved to LAST_ACK.
    peer(c.get(), TCP_FLAG_FIN | TCP_FLAG_ACK | TCP_FLAG_PSH, 1001, c->seq_num, data);
    EXPECT_EQ(c->state, TCP_LAST_ACK);
    EXPECT_EQ(c->rx_len, 50);
    auto out = recv_all();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].ack(), 1052u); // data and FIN acknowledged
}

// The peer's FIN arrives while our data is still queued: the data drains,
// FIN rides only on the segment that ends it, and the close completes.
TEST_F(States, LastAckDrainsQueuedDataAndTakesItsAcks) {
    ConnPtr c = accepted();
    // All later positions are measured from here: the data ends at base + 3000, which is also the
    // number of our FIN.
    const uint32_t base = c->seq_num;
    std::vector<uint8_t> data(3000, 7);
    ASSERT_EQ(tcp_write(c.get(), data.data(), 3000), 3000); // cwnd 1: 1200 leave
    peer(c.get(), TCP_FLAG_FIN | TCP_FLAG_ACK, 1001, base);
    ASSERT_EQ(c->state, TCP_LAST_ACK);
    uint32_t acked = base;
    bool fin_seen = false;
    // Each round lets the engine send for a while and then acknowledges what came. The limit of 40
    // rounds turns a close that never completes into a failure instead of a hang.
    for (int round = 0; round < 40 && c->state == TCP_LAST_ACK; ++round) {
        run_for(300, c.get());
        for (const Rx &r : recv_all()) {
            // The end of the payload, without the number a FIN takes up. A segment with FIN must
            // end exactly at base + 3000, or it would cut the stream short.
            uint32_t end = r.seq() + static_cast<uint32_t>(r.len());
            if (r.flags() & TCP_FLAG_FIN) {
                EXPECT_EQ(end, base + 3000) << "FIN in the middle of the stream";
                fin_seen = true;
            }
            // The signed difference keeps the comparison right when the 32-bit sequence numbers
            // wrap around.
            if (static_cast<int32_t>(end - acked) > 0)
                acked = end;
        }
        // The FIN is acknowledged only once it was seen and the data is complete. Until then the
        // acknowledgement stops at the data, so that the engine goes on sending.
        uint32_t ack = fin_seen && acked == base + 3000 ? acked + 1 : acked;
        // Numbered 1002 because the peer's own FIN has used 1001.
        peer(c.get(), TCP_FLAG_ACK, 1002, ack);
    }
    EXPECT_TRUE(fin_seen);
    EXPECT_EQ(c->tx_len, 0);
    EXPECT_EQ(c->state, TCP_CLOSED);
}

TEST_F(States, ResetFromPeerKillsAnyListedState) {
    auto make_listen = [&] {
        ConnPtr c = new_conn();
        tcp_listen(c.get(), 65432, 0, 0, nullptr, 0);
        // A listener has no peer of its own; these fields are filled in by hand to make the reset
        // find it.
        c->peer_port = kPeerPort; // so that the reset matches it
        c->peer_addr = kPeer;
        c->local_addr = kLocal;
        return c;
    };
    auto make_syn_sent = [&] {
        ConnPtr c = new_conn();
        tcp_open(c.get(), 0, kPeer, kPeerPort, nullptr);
        return c;
    };
    auto make_established = [&] {
        ConnPtr c = accepted();
        std::vector<uint8_t> data(100, 1);
        auto f = from_peer(65432, TCP_FLAG_ACK | TCP_FLAG_PSH, 1001, c->seq_num);
        f.payload = data;
        send(f);
        tcp_tick(c.get());
        EXPECT_EQ(c->rx_len, 100);
        return c;
    };
    auto make_fin_wait = [&] {
        ConnPtr c = accepted();
        tcp_close(c.get());
        return c;
    };
    std::function<ConnPtr()> makers[] = {make_listen, make_syn_sent, make_established,
                                         make_fin_wait};
    for (auto &make : makers) {
        ConnPtr c = make();
        int state = c->state;
        recv_all();
        // As a peer that knows the connection sends it: at the next
        // expected number, acknowledging what we sent.
        peer(c.get(), TCP_FLAG_RST | TCP_FLAG_ACK, c->ack_num, c->seq_num + 1);
        EXPECT_EQ(c->state, TCP_CLOSED) << state;
        EXPECT_EQ(c->protocol, 0) << state;
        // Unlike a FIN, a reset throws away received data that was not yet read: the 100 bytes of
        // the established case are gone, and the connection leaves the list at once.
        EXPECT_EQ(c->rx_len, 0) << state;
        EXPECT_STREQ(c->message, "Remote reset connection");
        EXPECT_EQ(conn_list, nullptr) << state;
    }
}

// A reset counts only when its numbers fit the connection. One left over
// from an earlier connection on the same ports is dropped, counted, and the
// connection goes on; the resets real peers send still end it.
TEST_F(States, ResetMustFitTheConnection) {
    auto established = [&] { return accepted(); };
    auto syn_sent = [&] {
        ConnPtr c = new_conn();
        tcp_open(c.get(), 0, kPeer, kPeerPort, nullptr);
        return c;
    };
    auto last_ack = [&] { // the peer closed first
        ConnPtr c = accepted();
        peer(c.get(), TCP_FLAG_FIN | TCP_FLAG_ACK, c->ack_num, c->seq_num);
        EXPECT_EQ(c->state, TCP_LAST_ACK);
        return c;
    };
    auto window_closed = [&] {
        ConnPtr c = accepted();
        // Four segments of 1024 bytes fill the receive buffer of 4096, which leaves a window of
        // zero.
        for (int i = 0; i < 4; ++i)
            peer(c.get(), TCP_FLAG_ACK | TCP_FLAG_PSH, c->ack_num, c->seq_num,
                 std::vector<uint8_t>(1024, 7));
        EXPECT_EQ(c->rx_len, TCP_BUF_SIZE);
        return c;
    };
    using Num = std::function<uint32_t(const TcpConnection *)>;
    // The offsets become numbers only when called with the finished connection, since its sequence
    // numbers aren't known while the table is built.
    auto at = [](int32_t off) {
        return Num([off](const TcpConnection *c) { return c->ack_num + off; });
    };
    auto acking = [](int32_t off) {
        return Num([off](const TcpConnection *c) { return c->seq_num + off; });
    };
    // With an empty buffer the window is 4096 wide: offset 4095 is its last number and 4096 the
    // first outside. A closed window takes only the exact next number. After the peer's FIN,
    // ack_num has moved past it, so offset -1 is the FIN's own number and still counts. In
    // SYN_SENT the acknowledgement decides: it has to cover our SYN, which is seq_num + 1.
    const struct Case {
        const char *name;
        std::function<ConnPtr()> make;
        uint16_t flags;
        Num seq, ack;
        bool ends;
    } cases[] = {
        {"next expected number", established, TCP_FLAG_RST, at(0), acking(0), true},
        {"inside the window", established, TCP_FLAG_RST, at(4095), acking(0), true},
        {"old number", established, TCP_FLAG_RST | TCP_FLAG_ACK, at(-1000), acking(0), false},
        {"one below", established, TCP_FLAG_RST, at(-1), acking(0), false},
        {"past the window", established, TCP_FLAG_RST, at(4096), acking(0), false},
        {"closed window, next", window_closed, TCP_FLAG_RST, at(0), acking(0), true},
        {"closed window, beyond", window_closed, TCP_FLAG_RST, at(1), acking(0), false},
        {"after the peer's FIN, at it", last_ack, TCP_FLAG_RST | TCP_FLAG_ACK, at(-1), acking(0),
         true},
        {"after the peer's FIN, old", last_ack, TCP_FLAG_RST, at(-2), acking(0), false},
        {"SYN acknowledged", syn_sent, TCP_FLAG_RST | TCP_FLAG_ACK, at(0), acking(1), true},
        {"SYN not acknowledged", syn_sent, TCP_FLAG_RST | TCP_FLAG_ACK, at(0), acking(0), false},
        {"no ACK, wrong number", syn_sent, TCP_FLAG_RST, at(0), acking(1), false},
    };
    for (const Case &k : cases) {
        ConnPtr c = k.make();
        const int state = c->state;
        const char *message = c->message;
        recv_all();
        // The counter runs on across cases, so the checks look at its change: none for a reset
        // that ends the connection, one for a reset that is dropped.
        unsigned long dropped = tcp_rx_stale_reset;
        peer(c.get(), k.flags, k.seq(c.get()), k.ack(c.get()));
        if (k.ends) {
            EXPECT_EQ(c->protocol, 0) << k.name;
            EXPECT_STREQ(c->message, "Remote reset connection") << k.name;
            EXPECT_EQ(tcp_rx_stale_reset, dropped) << k.name;
            continue;
        }
        EXPECT_EQ(tcp_rx_stale_reset, dropped + 1) << k.name;
        EXPECT_EQ(c->state, state) << k.name;
        EXPECT_EQ(c->protocol, TCP_PROTO) << k.name;
        // Compares the pointers themselves, not the text: the message must not have been touched
        // at all.
        EXPECT_EQ(c->message, message) << k.name;
        EXPECT_TRUE(recv_all().empty()) << k.name << ": a dropped reset is not answered";
        // Data can be tried only on an established connection with room to receive; the full
        // buffer and the other states are left out.
        if (state == TCP_ESTABLISHED && c->rx_len < TCP_BUF_SIZE) { // data still flows
            int32_t had = c->rx_len;
            peer(c.get(), TCP_FLAG_ACK | TCP_FLAG_PSH, c->ack_num, c->seq_num, {1, 2, 3});
            EXPECT_EQ(c->rx_len, had + 3) << k.name;
        }
    }

    // A peer of our own kind refuses a SYN with its reply to a segment that
    // matches nothing (no ACK flag): that still ends the open at once.
    ConnPtr c = new_conn();
    tcp_open(c.get(), 0, kPeer, kPeerPort, nullptr);
    auto syn = recv();
    ASSERT_TRUE(syn);
    advance(200); // past the reset replies' limiter
    // The engine's own SYN is fed to its reset routine to produce just what a peer running the
    // same code would send. The result goes back unchanged as that peer's refusal.
    tcp_send_reset(syn->raw.data(), static_cast<int>(syn->raw.size()));
    auto refusal = recv();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->flags(), TCP_FLAG_RST);
    send_raw(refusal->raw);
    tcp_tick(c.get());
    EXPECT_EQ(c->protocol, 0);
    EXPECT_STREQ(c->message, "Remote reset connection");
}

TEST_F(States, ConnectionDeadlineAbortsOutsideEstablished) {
    ConnPtr c = new_conn();
    tcp_open(c.get(), 0, kPeer, kPeerPort, nullptr);
    // The limit for an active open is 20000: at 19990 it must still be trying, and 200 later it
    // must have given up.
    run_for(19990);
    EXPECT_EQ(c->state, TCP_SYN_SENT);
    recv_all();
    run_for(200);
    EXPECT_EQ(c->state, TCP_CLOSED);
    EXPECT_EQ(c->protocol, 0);
    EXPECT_STREQ(c->message, "Timeout, aborting");
    auto out = recv_all();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().flags(), TCP_FLAG_RST | TCP_FLAG_ACK);

    ConnPtr l = new_conn();
    tcp_listen(l.get(), 65432, 0, 0, nullptr, 500);
    run_for(700);
    EXPECT_EQ(l->protocol, 0);
    EXPECT_TRUE(recv_all().empty()); // a listener has no peer to reset

    ConnPtr e = accepted();
    // The deadline is set by hand and then passed by a wide margin, to show that the established
    // state ignores it.
    e->conn_deadline = get_time() + 10;
    run_for(500);
    EXPECT_EQ(e->state, TCP_ESTABLISHED); // no effect once established
}

TEST_F(States, AbortResetsPeerAndUnlinks) {
    ConnPtr c = accepted();
    // No exchange with the peer is awaited: the reset goes out, and the connection is closed and
    // unlinked by the time the call returns.
    tcp_abort(c.get());
    EXPECT_EQ(c->state, TCP_CLOSED);
    EXPECT_EQ(c->protocol, 0);
    EXPECT_STREQ(c->message, "TCP_ABORT");
    auto r = recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flags(), TCP_FLAG_RST | TCP_FLAG_ACK);
    EXPECT_NE(diag().find("<tcp_unthread:494>release socket resources\n"), std::string::npos);
}

TEST_F(States, ShutdownAbortsEveryListedConnection) {
    // One connection of each kind, accepted and actively opened, so that shutdown has to go
    // through a list of more than one.
    ConnPtr a = accepted(65432, 1000);
    ConnPtr b = connected();
    tcp_shutdown();
    EXPECT_EQ(conn_list, nullptr);
    EXPECT_EQ(tcp_initialized, 0);
    EXPECT_EQ(a->protocol, 0);
    EXPECT_EQ(b->protocol, 0);
    size_t resets = 0;
    for (auto &r : recv_all())
        resets += (r.flags() & TCP_FLAG_RST) != 0;
    // Exactly one reset for each of the two connections, with no repeats.
    EXPECT_EQ(resets, 2u);
}

} // namespace
