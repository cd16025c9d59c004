// Engine core: initial sequence numbers, retransmission schedule, window
// probing, congestion window, reset replies and the tick.
#include "harness.h"

using namespace tcpou_test;

namespace {

// The cases call the engine's entry points directly on a connection record and play the peer with
// hand-built segments. Several write connection fields by hand to reach a state without the
// traffic that would lead there.
class Engine : public EngineTest {};

TEST_F(Engine, ListenSeedsSequenceNumberFromCalendarSeconds) {
    FakeClock::wall = 7 * 3600 + 3599; // 3599 = 0x0E0F
    ConnPtr c = new_conn();
    tcp_listen(c.get(), 65432, 0, 0, nullptr, 0);
    // The seven whole hours leave no trace: the 3599 s past the hour, 0x0E0F, appear with their
    // two bytes swapped in the upper half, and the lower half starts at zero.
    EXPECT_EQ(c->seq_num, 0x0F0E0000u);
    advance(1);
    send(from_peer(65432, TCP_FLAG_SYN, 1000, 0));
    tcp_tick(c.get());
    auto synack = recv();
    ASSERT_TRUE(synack);
    EXPECT_EQ(synack->flags(), TCP_FLAG_SYN | TCP_FLAG_ACK);
    EXPECT_EQ(synack->seq(), 0x0F0E0000u);
    EXPECT_EQ(synack->ack(), 1001u);
    EXPECT_EQ(tcpou::options_mss(synack->seg().options), 1200);
}

// A lost SYN is repeated about 1 s later, then with rto 400, 600, 900 and
// 1350 ms: gaps of 600, 800, 1100 and 1550 ms (to the 100 ms timer pass).
TEST_F(Engine, RetransmissionScheduleBacksOffByHalf) {
    ConnPtr c = new_conn();
    tcp_open(c.get(), 0, kPeer, 65433, nullptr);
    EXPECT_EQ(c->rto, 0);
    std::vector<uint32_t> sent{get_time()};
    std::vector<uint16_t> rtos;
    recv_all();
    while (sent.size() < 6) {
        run_for(1);
        for (auto &r : recv_all()) {
            EXPECT_EQ(r.flags(), TCP_FLAG_SYN);
            sent.push_back(get_time());
            // Read after the send, rto is already the backed-off value and sets the next gap: 400
            // here means a gap of 400 + 200 = 600 ms.
            rtos.push_back(c->rto);
        }
        ASSERT_LT(get_time(), 20000u);
    }
    const uint32_t gaps[] = {1000, 600, 800, 1100, 1550};
    for (size_t i = 0; i < 5; ++i) {
        uint32_t gap = sent[i + 1] - sent[i];
        EXPECT_GE(gap, gaps[i] + 1) << i;
        EXPECT_LE(gap, gaps[i] + 101) << i;
    }
    EXPECT_EQ(rtos, (std::vector<uint16_t>{400, 600, 900, 1350, 2025}));
}

TEST_F(Engine, BackedOffRtoSaturates) {
    ConnPtr c = connected();
    c->rto = 50000;
    // With this state set, tcp_send counts as a repeat and backs off. Half again of 50000 is
    // 75000, which would wrap to 9464 in 16 bits; it has to stop at 65535 instead.
    c->retx_state = RETX_RUNNING;
    tcp_send(c.get());
    EXPECT_EQ(c->rto, 0xFFFF);
    tcp_send(c.get());
    EXPECT_EQ(c->rto, 0xFFFF);
}

TEST_F(Engine, CwndLimitsSegmentsPerTransmission) {
    std::vector<uint8_t> data(3000, 0x5A);
    struct Case {
        uint8_t cwnd;
        std::vector<size_t> lens;
    } cases[] = {{1, {1200}}, {3, {1200, 1200, 600}}};
    for (const auto &k : cases) {
        ConnPtr c = connected();
        c->cwnd = k.cwnd;
        // Wider than the 3000 bytes written, so only cwnd can hold segments back: 1 lets 1200
        // bytes out, 3 lets out 1200, 1200 and 600.
        c->peer_window = 4000;
        uint32_t seq0 = c->seq_num;
        ASSERT_EQ(tcp_write(c.get(), data.data(), 3000), 3000);
        auto segs = recv_all();
        ASSERT_EQ(segs.size(), k.lens.size()) << int(k.cwnd);
        uint32_t seq = seq0;
        for (size_t i = 0; i < segs.size(); ++i) {
            EXPECT_EQ(segs[i].len(), k.lens[i]);
            EXPECT_EQ(segs[i].seq(), seq);
            EXPECT_TRUE(segs[i].flags() & TCP_FLAG_PSH);
            seq += static_cast<uint32_t>(k.lens[i]);
        }
        tcp_abort(c.get());
        recv_all();
    }
}

TEST_F(Engine, TimeoutShrinksCwndByAQuarter) {
    // The loss is cwnd / 4 in integer division: 2 loses nothing, 10 loses 2, 255 loses 63 and ends
    // at 192.
    const std::pair<int, int> cases[] = {{1, 1}, {2, 2}, {4, 3}, {10, 8}, {255, 192}};
    for (auto [before, after] : cases) {
        ConnPtr c = connected();
        uint8_t b = 'x';
        tcp_write(c.get(), &b, 1);
        c->cwnd = static_cast<uint8_t>(before);
        c->cwnd_count = 5;
        // Long enough for one time-out but not for a second, which would take another quarter: 10
        // would end at 6 rather than 8.
        run_for(c->rto + 400, c.get());
        EXPECT_EQ(c->retx_state, RETX_RUNNING);
        EXPECT_EQ(c->cwnd, after) << before;
        EXPECT_EQ(c->cwnd_count, 0);
        tcp_abort(c.get());
        recv_all();
    }
}

TEST_F(Engine, AcknowledgementsGrowCwndAndSaturate) {
    ConnPtr c = connected();
    c->cwnd = 2;
    c->cwnd_count = 0;
    std::vector<int> seen;
    for (int i = 0; i < 6; ++i) {
        send(from_peer(c->local_port, TCP_FLAG_ACK, c->ack_num, c->seq_num));
        tcp_tick(c.get());
        seen.push_back(c->cwnd);
    }
    // Grows once the count reached the window: after 3 segments at 2, 4 at 3.
    EXPECT_EQ(seen, (std::vector<int>{2, 2, 3, 3, 3, 3}));
    // Both values are at their limit, so growth is due: cwnd must stay at 255 instead of wrapping
    // to 0, while the count starts again.
    c->cwnd = 255;
    c->cwnd_count = 255;
    send(from_peer(c->local_port, TCP_FLAG_ACK, c->ack_num, c->seq_num));
    tcp_tick(c.get());
    EXPECT_EQ(c->cwnd, 255);
    EXPECT_EQ(c->cwnd_count, 0);
}

TEST_F(Engine, AnswerToRetransmissionIsNotTimed) {
    ConnPtr c = connected();
    // An acknowledgement can't tell which copy of a repeated segment it answers, so rto and srtt8
    // must keep their values; it still ends the retransmission state.
    c->retx_state = RETX_RUNNING;
    c->rto = 777;
    c->rtt_start = get_time();
    advance(300);
    send(from_peer(c->local_port, TCP_FLAG_ACK, c->ack_num, c->seq_num));
    tcp_tick(c.get());
    EXPECT_EQ(c->rto, 777);
    EXPECT_EQ(c->srtt8, 250u);
    EXPECT_NE(c->retx_state, RETX_RUNNING);
}

TEST_F(Engine, RoundTripSampleSetsRto) {
    ConnPtr c = connected();
    advance(10); // a start time of 0 would mean no sample
    uint8_t b[10] = {};
    tcp_write(c.get(), b, 10);
    recv_all();
    ASSERT_NE(c->rtt_start, 0u);
    advance(50);
    send(from_peer(c->local_port, TCP_FLAG_ACK, c->ack_num, c->seq_num + 10));
    tcp_tick(c.get());
    // e = 50 - 250/8 = 19: srtt8 = 269, rttvar4 = 0 + 19 - 0 = 19,
    // rto = (269/4 + 19)/2 + 100 = 143.
    EXPECT_EQ(c->srtt8, 269u);
    EXPECT_EQ(c->rttvar4, 19u);
    EXPECT_EQ(c->rto, 143);
}

TEST_F(Engine, ClosedPeerWindowIsProbedOneByteAtATime) {
    ConnPtr c = connected();
    send(from_peer(c->local_port, TCP_FLAG_ACK, c->ack_num, c->seq_num)); // window 0 below
    auto f = from_peer(c->local_port, TCP_FLAG_ACK, c->ack_num, c->seq_num);
    f.window = 0;
    // One tick has to take both waiting segments in order: from_peer fills in a window of 4096,
    // and only the second segment closes it.
    send(f);
    tcp_tick(c.get());
    recv_all();
    ASSERT_EQ(c->peer_window, 0);
    uint8_t data[100] = {};
    ASSERT_EQ(tcp_write(c.get(), data, 100), 100);
    auto first = recv_all();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].len(), 0u); // no window: a bare segment
    std::vector<size_t> lens;
    while (lens.size() < 3) {
        run_for(1, c.get());
        for (auto &r : recv_all())
            lens.push_back(r.len());
        ASSERT_LT(get_time(), 60000u);
    }
    // The first time-out repeats a bare segment; the later ones carry a single byte into the
    // closed window.
    EXPECT_EQ(lens, (std::vector<size_t>{0, 1, 1}));
}

TEST_F(Engine, ResetRepliesToUnmatchedSegments) {
    advance(1);
    struct Case {
        uint16_t flags;
        uint32_t seq, ack;
        size_t payload;
        uint32_t want_seq, want_ack;
    } cases[] = {
        {TCP_FLAG_ACK, 77, 123456, 0, 123456, 0},
        {TCP_FLAG_ACK | TCP_FLAG_PSH, 77, 99, 10, 99, 0},
        {TCP_FLAG_SYN, 5000, 0, 0, 0, 5020}, // TCP length, header included
        {TCP_FLAG_PSH, 5000, 0, 10, 0, 5030},
    };
    for (const auto &k : cases) {
        // Clears the limit of one reset per 100 ms, which would otherwise silence the later rows.
        advance(101);
        auto f = from_peer(4444, k.flags, k.seq, k.ack);
        f.tos = 0x28;
        std::vector<uint8_t> payload(k.payload, 1);
        f.payload = payload;
        send(f);
        tcp_tick(nullptr);
        auto r = recv();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->raw.size(), 60u);
        auto s = r->seg();
        EXPECT_EQ(s.total_len, 40);
        EXPECT_EQ(s.tos, 0x28);
        EXPECT_EQ(r->raw[8], 254);
        EXPECT_EQ(s.flags, TCP_FLAG_RST);
        // A segment with ACK gets its own ack number back as seq. One without gets seq 0 and an
        // ack of its seq plus its TCP length: 5000 + 20 = 5020 for the SYN, 5000 + 20 + 10 = 5030
        // with payload.
        EXPECT_EQ(s.seq, k.want_seq);
        EXPECT_EQ(s.ack, k.want_ack);
        EXPECT_EQ(s.window, 0);
        EXPECT_EQ(s.src, kLocal);
        EXPECT_EQ(s.dst, kPeer);
        EXPECT_EQ(s.sport, 4444);
        EXPECT_EQ(s.dport, kPeerPort);
    }
    advance(101);
    send(from_peer(4444, TCP_FLAG_RST, 1, 1)); // a reset is never answered
    tcp_tick(nullptr);
    EXPECT_FALSE(recv());
}

TEST_F(Engine, ResetRepliesAreLimitedToOnePer100ms) {
    advance(1);
    auto probe = [&] {
        send(from_peer(4444, TCP_FLAG_ACK, 1, 1));
        tcp_tick(nullptr);
        return recv_all().size();
    };
    EXPECT_EQ(probe(), 1u);
    // The refused probe must not restart the interval: counted from it, the third probe comes only
    // 51 ms later and would stay unanswered.
    advance(50);
    EXPECT_EQ(probe(), 0u);
    advance(51); // 101 ms after the first reply
    EXPECT_EQ(probe(), 1u);
}

TEST_F(Engine, PickPort) {
    ConnPtr a = new_conn(), b = new_conn();
    tcp_listen(a.get(), 0, 0, 0, nullptr, 0);
    tcp_listen(b.get(), 0, 0, 0, nullptr, 0);
    EXPECT_EQ(a->local_port, 1025);
    EXPECT_EQ(b->local_port, 1026);
    // Picking reserves nothing: 1027 is returned here and is still the port the next open gets.
    // 0xFFFF draws from a separate range, where 513 is the first free port.
    EXPECT_EQ(tcp_pick_port(0), 1027);
    EXPECT_EQ(tcp_pick_port(65432), 65432);
    EXPECT_EQ(tcp_pick_port(0xFFFF), 513);

    // A connection opened after another closed does not take its port
    // again: late segments of the old one must not match the new one. The
    // search goes on after the last port taken and wraps to the start.
    tcp_unthread(a.get());
    ConnPtr c = new_conn();
    tcp_open(c.get(), 0, kPeer, kPeerPort, nullptr);
    EXPECT_EQ(c->local_port, 1027);
    tcp_unthread(c.get());
    EXPECT_EQ(tcp_pick_port(0), 1028);
    // 1534 is the last port of the range, so after it the search wraps to 1025, which is free
    // since a left the list.
    tcp_port_next[0] = 1534;
    tcp_open(c.get(), 0, kPeer, kPeerPort, nullptr);
    EXPECT_EQ(c->local_port, 1534);
    EXPECT_EQ(tcp_pick_port(0), 1025); // wrapped
}

TEST_F(Engine, NestedTickDoesNothing) {
    ConnPtr c = accepted();
    send(from_peer(65432, TCP_FLAG_ACK | TCP_FLAG_PSH, 1001, c->seq_num));
    // Stands for a tick already running further up the call stack. A nested call must return at
    // once and leave the segment unread.
    tick_busy = 1;
    EXPECT_EQ(tcp_tick(c.get()), TCP_PROTO);
    EXPECT_EQ(tcp_tick(nullptr), 0);
    tick_busy = 0;
    pollfd p{efd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1); // still waiting in the socket
}

TEST_F(Engine, TimerPassRunsAtMostEvery100ms) {
    ConnPtr c = connected();
    uint8_t b = 1;
    tcp_write(c.get(), &b, 1);
    recv_all();
    run_for(150);
    uint32_t first = timer_next;
    run_for(50);
    EXPECT_EQ(timer_next, first);
    run_for(51);
    // A pass runs in the first millisecond after its due time and sets the next one 100 ms from
    // then, which makes 101.
    EXPECT_EQ(timer_next, first + 101);
}

// A send that fails reschedules itself; it must not recurse through the
// scheduler's immediate path while the socket keeps failing.
TEST_F(Engine, FailingSendIsRetriedLaterWithoutRecursion) {
    ConnPtr c = connected();
    int saved = link_fd;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    link_fd = fds[0]; // sendto on a pipe fails
    c->rto = 100;
    c->sent_now = 0;
    c->next_tx = get_time() + 100; // the immediate path of the scheduler
    tcp_send_soon(c.get());
    EXPECT_EQ(c->retx_state, RETX_SOON);
    link_fd = saved;
    close(fds[0]);
    close(fds[1]);
    run_for(300, c.get());
    EXPECT_FALSE(recv_all().empty());
}

} // namespace
