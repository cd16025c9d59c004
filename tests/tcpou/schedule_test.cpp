// When segments leave under the two send schedules: the fast one sends as
// soon as the window allows and repairs losses on duplicate
// acknowledgements; the classic one keeps the original timings (its own
// cases are in the other engine tests).
#include "common/settings.h"
#include "harness.h"

using namespace tcpou_test;

namespace {

class Schedule : public EngineTest {
  protected:
    void use(uint8_t schedule) { tcp_schedule = schedule; }

    void peer_ack(TcpConnection *c, uint32_t ack, uint16_t window = 4096,
                  std::vector<uint8_t> payload = {}, uint32_t seq = 0) {
        auto f = from_peer(c->local_port, TCP_FLAG_ACK, seq ? seq : c->ack_num, ack);
        f.window = window;
        f.payload = payload;
        send(f);
        tcp_tick(c);
    }

    static size_t with_payload(const std::vector<Rx> &v) {
        size_t n = 0;
        for (const Rx &r : v)
            n += r.len() > 0;
        return n;
    }
};

const char *name(uint8_t schedule) {
    return schedule == TCP_SCHEDULE_FAST ? "fast" : "classic";
}

// Queued data waits for a closed window; the update that opens it lets the
// data out at once (classic waits for the send-soon delay).
TEST_F(Schedule, WindowUpdateLetsQueuedDataOutAtOnce) {
    for (uint8_t schedule : {TCP_SCHEDULE_FAST, TCP_SCHEDULE_CLASSIC}) {
        use(schedule);
        ConnPtr c = accepted();
        c->peer_window = 0;
        std::vector<uint8_t> data(1000, 3);
        ASSERT_EQ(tcp_write(c.get(), data.data(), 1000), 1000);
        EXPECT_EQ(with_payload(recv_all()), 0u) << name(schedule);
        peer_ack(c.get(), c->seq_num, 4096); // same number, window open
        auto out = recv_all();
        if (schedule == TCP_SCHEDULE_FAST) {
            ASSERT_EQ(with_payload(out), 1u);
            EXPECT_EQ(out.back().len(), 1000u);
            EXPECT_EQ(out.back().seq(), c->seq_num);
        } else {
            EXPECT_EQ(with_payload(out), 0u) << "classic sends after the delay";
            run_for(150, c.get());
            EXPECT_EQ(with_payload(recv_all()), 1u);
        }
        tcp_abort(c.get());
        recv_all();
    }
}

// Three segments in flight, the first lost: the second duplicate
// acknowledgement brings it again at once, and the flight behind it (a
// receiver without an out-of-order queue dropped that).
TEST_F(Schedule, SecondDuplicateAckRetransmitsFromTheFirstSegment) {
    for (uint8_t schedule : {TCP_SCHEDULE_FAST, TCP_SCHEDULE_CLASSIC}) {
        use(schedule);
        ConnPtr c = accepted();
        c->cwnd = 3;
        const uint32_t base = c->seq_num;
        std::vector<uint8_t> data(3000, 4);
        ASSERT_EQ(tcp_write(c.get(), data.data(), 3000), 3000);
        ASSERT_EQ(with_payload(recv_all()), 3u);
        peer_ack(c.get(), base);
        EXPECT_EQ(with_payload(recv_all()), 0u) << name(schedule) << ": first duplicate";
        peer_ack(c.get(), base);
        auto out = recv_all();
        if (schedule == TCP_SCHEDULE_FAST) {
            ASSERT_GE(out.size(), 1u);
            EXPECT_EQ(out[0].seq(), base);
            EXPECT_EQ(out[0].len(), 1200u);
            uint32_t next = base;
            for (const Rx &r : out) {
                EXPECT_EQ(r.seq(), next) << "in order from the first";
                next += static_cast<uint32_t>(r.len());
            }
            EXPECT_EQ(next, base + 3000);
            peer_ack(c.get(), base); // the flight's own report: nothing repeats
            EXPECT_EQ(with_payload(recv_all()), 0u);
        } else {
            peer_ack(c.get(), base);
            EXPECT_EQ(with_payload(recv_all()), 0u) << "classic waits for its timer";
        }
        tcp_abort(c.get());
        recv_all();
    }
}

// The repair itself is lost: the segments sent behind it report the gap
// again, and the repair is repeated without waiting for the time-out.
TEST_F(Schedule, LostRepairIsRepeatedOnTheDuplicatesBehindIt) {
    use(TCP_SCHEDULE_FAST);
    ConnPtr c = accepted();
    c->cwnd = 3;
    const uint32_t base = c->seq_num;
    std::vector<uint8_t> data(3000, 4);
    tcp_write(c.get(), data.data(), 3000);
    recv_all();
    peer_ack(c.get(), base); // the original flight's second and third segments
    peer_ack(c.get(), base);
    ASSERT_EQ(recv_all().front().seq(), base);
    peer_ack(c.get(), base); // the repair's second segment
    EXPECT_TRUE(recv_all().empty());
    peer_ack(c.get(), base); // and its third
    auto out = recv_all();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq(), base);
    EXPECT_EQ(out[0].len(), 1200u);
    peer_ack(c.get(), base + 3000);
    EXPECT_EQ(c->in_recovery, 0);
    EXPECT_EQ(c->tx_len, 0);
}

// A segment beyond the next expected byte is answered at once with the
// expected number. A copy of data already held is answered only after the
// send-soon delay (at once it would read as a loss report), and a pure
// acknowledgement not at all.
TEST_F(Schedule, OnlyAGapDrawsAnImmediateDuplicateAck) {
    struct Case {
        uint8_t schedule;
        int32_t offset; // of the segment from ack_num
        size_t len;     // payload; 0 = pure ACK
        bool answered_at_once;
        bool answered_later;
    } cases[] = {
        {TCP_SCHEDULE_FAST, 5, 100, true, false},    {TCP_SCHEDULE_CLASSIC, 5, 100, false, true},
        {TCP_SCHEDULE_FAST, -100, 100, false, true}, {TCP_SCHEDULE_FAST, 0, 0, false, false},
        {TCP_SCHEDULE_CLASSIC, 0, 0, false, true},
    };
    for (const Case &k : cases) {
        use(k.schedule);
        ConnPtr c = accepted();
        const uint32_t expected = c->ack_num;
        std::vector<uint8_t> payload(k.len, 1);
        peer_ack(c.get(), c->seq_num, 4096, payload, expected + static_cast<uint32_t>(k.offset));
        auto now = recv_all();
        EXPECT_EQ(!now.empty(), k.answered_at_once) << name(k.schedule) << " at " << k.offset;
        if (!now.empty()) {
            EXPECT_EQ(now[0].ack(), expected);
            EXPECT_EQ(now[0].len(), 0u);
        }
        run_for(300, c.get());
        EXPECT_EQ(!recv_all().empty(), k.answered_later) << name(k.schedule) << " at " << k.offset;
        EXPECT_EQ(c->ack_num, expected);
        tcp_abort(c.get());
        recv_all();
    }
}

// The peer keeps sending data (our bare acknowledgements answer it) but
// never acknowledges ours: the retransmission still comes when the timer
// set at the first transmission runs out. Classic re-times it on every
// segment, so it never comes while the peer talks.
TEST_F(Schedule, BareSegmentsDoNotRestartTheRetransmissionTimer) {
    for (uint8_t schedule : {TCP_SCHEDULE_FAST, TCP_SCHEDULE_CLASSIC}) {
        use(schedule);
        ConnPtr c = accepted();
        c->rto = 300;
        const uint32_t base = c->seq_num;
        std::vector<uint8_t> data(500, 6);
        tcp_write(c.get(), data.data(), 500);
        recv_all();
        const uint32_t t0 = get_time();
        uint32_t resent_at = 0;
        uint32_t peer_seq = c->ack_num;
        std::vector<uint8_t> chatter(10, 7);
        while (get_time() - t0 < 2000 && !resent_at) {
            run_for(50, c.get());
            peer_ack(c.get(), base, 4096, chatter, peer_seq);
            peer_seq += 10;
            for (const Rx &r : recv_all())
                if (r.len() > 0 && r.seq() == base)
                    resent_at = get_time();
        }
        if (schedule == TCP_SCHEDULE_FAST) {
            ASSERT_NE(resent_at, 0u);
            EXPECT_LE(resent_at - t0, 300u + 100u + 100u + 50u); // rto, margin, timer pass
        } else {
            EXPECT_EQ(resent_at, 0u);
        }
        tcp_abort(c.get());
        recv_all();
    }
}

// Karn: an acknowledgement that covers a retransmitted segment gives no
// round-trip sample; one for a segment sent once does.
TEST_F(Schedule, RoundTripIsSampledOnlyFromSegmentsSentOnce) {
    use(TCP_SCHEDULE_FAST);
    ConnPtr c = accepted();
    std::vector<uint8_t> data(100, 8);
    const uint32_t srtt8 = c->srtt8;
    tcp_write(c.get(), data.data(), 100);
    recv_all();
    run_for(1500, c.get()); // a time-out: sent again
    ASSERT_FALSE(recv_all().empty());
    peer_ack(c.get(), c->seq_num + 100);
    EXPECT_EQ(c->srtt8, srtt8) << "sample over a retransmission";

    tcp_write(c.get(), data.data(), 100);
    recv_all();
    run_for(40, c.get());
    peer_ack(c.get(), c->seq_num + 100);
    EXPECT_NE(c->srtt8, srtt8);
    EXPECT_EQ(c->rto_at, 0u) << "nothing left to time";
}

// An idle connection stays silent but for a bare acknowledgement every
// 15 s; the classic pair would exchange bare segments all along.
TEST_F(Schedule, IdleConnectionSendsAKeepAliveEvery15s) {
    use(TCP_SCHEDULE_FAST);
    ConnPtr c = accepted();
    const uint32_t t0 = get_time();
    std::vector<uint32_t> times;
    std::vector<Rx> seen;
    while (get_time() - t0 < 31000) {
        run_for(10, c.get());
        for (const Rx &r : recv_all()) {
            times.push_back(get_time() - t0);
            seen.push_back(r);
        }
    }
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GE(times[0], 15000u);
    EXPECT_LE(times[0], 15110u);
    EXPECT_GE(times[1] - times[0], 15000u);
    for (const Rx &r : seen) {
        EXPECT_EQ(r.flags(), TCP_FLAG_ACK);
        EXPECT_EQ(r.seq(), c->seq_num);
        EXPECT_EQ(r.ack(), c->ack_num);
        EXPECT_EQ(r.len(), 0u);
    }
    // The wait between ticks reaches the keep-alive rather than spinning.
    EXPECT_GT(tcp_poll_delay(), 10000u);
}

// The receiver's buffer filled before its owner read: the window that
// reopens is the one datagram the sender waits for, so it goes twice.
TEST_F(Schedule, WindowReopenedFromBelowASegmentIsAnnouncedTwice) {
    for (uint8_t schedule : {TCP_SCHEDULE_FAST, TCP_SCHEDULE_CLASSIC}) {
        use(schedule);
        ConnPtr c = accepted();
        uint32_t seq = c->ack_num;
        for (size_t len : {1200, 1200, 1200, 496}) {
            peer_ack(c.get(), c->seq_num, 4096, std::vector<uint8_t>(len, 2), seq);
            seq += static_cast<uint32_t>(len);
        }
        ASSERT_EQ(c->rx_len, 4096);
        run_for(300, c.get()); // whatever the schedule still owes
        recv_all();
        uint8_t buf[4096];
        ASSERT_EQ(tcp_read(c.get(), buf, sizeof buf), 4096);
        auto out = recv_all();
        ASSERT_EQ(out.size(), schedule == TCP_SCHEDULE_FAST ? 2u : 1u) << name(schedule);
        for (const Rx &r : out) {
            EXPECT_EQ(r.seg().window, 4096);
            EXPECT_EQ(r.ack(), seq);
        }
        tcp_abort(c.get());
        recv_all();
    }
}

// A closed window is probed with one byte at the first time-out: a bare
// segment would draw no answer from a peer that does not answer pure ACKs.
TEST_F(Schedule, ClosedWindowIsProbedWithOneByteAtTheFirstTimeout) {
    use(TCP_SCHEDULE_FAST);
    ConnPtr c = accepted();
    c->peer_window = 0;
    std::vector<uint8_t> data(100, 5);
    tcp_write(c.get(), data.data(), 100);
    recv_all();
    std::vector<Rx> out;
    for (int i = 0; i < 2000 && out.empty(); ++i) {
        run_for(1, c.get());
        out = recv_all();
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].len(), 1u);
    EXPECT_EQ(out[0].seq(), c->seq_num);
}

// The deployment setting picks the schedule when the transport starts.
TEST_F(Schedule, TransportScheduleSettingChoosesTheSchedule) {
    const std::pair<const char *, uint8_t> cases[] = {{"classic", TCP_SCHEDULE_CLASSIC},
                                                      {"fast", TCP_SCHEDULE_FAST}};
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(kLocal);
    for (auto [value, schedule] : cases) {
        char err[256] = "";
        ASSERT_EQ(kiv_setting_set("transport_schedule", value, err, sizeof err), 0) << err;
        tcp_shutdown();
        tcp_schedule = 0xFF;
        ASSERT_EQ(tcpou_init(efd, &local), 0);
        EXPECT_EQ(tcp_schedule, schedule) << value;
    }
    char err[256] = "";
    EXPECT_EQ(kiv_setting_set("transport_schedule", "quick", err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("fast or classic"), std::string::npos) << err;
    kiv_settings_reset();
    tcpou_udp_fd = -1;
}

} // namespace
