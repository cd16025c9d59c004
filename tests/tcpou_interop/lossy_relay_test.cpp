// The lossy relay: rates, determinism and forwarding, driven in one thread
// so that every run sees the same datagram order.
#include "lossy_relay/lossy_relay.h"
#include "tcpou_interop/netns.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <vector>

using namespace kivtest;

namespace {

// The monotonic clock is not moved by changes to the wall time, so differences between two calls
// are true intervals; a single value means nothing.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One run seen from two sides: what reached B's socket and what the relay counted, so a test can
// hold one against the other. A number missing from arrived was lost, and one present twice was
// duplicated.
struct Relayed {
    std::vector<uint32_t> arrived; // sequence numbers in arrival order
    LossyRelayStats stats;
};

// Sends count numbered datagrams from endpoint A through the relay to B.
Relayed relay_numbers(uint64_t seed, const LossyRates &rates, int count) {
    Relayed run = {};
    sockaddr_in a_addr, b_addr;
    int a = udp_socket(&a_addr), b = udp_socket(&b_addr);
    LossyRelayConfig cfg = {};
    cfg.a_local = ipv4("127.0.0.1", 0);
    cfg.b_local = ipv4("127.0.0.1", 0);
    cfg.b_peer = b_addr; // A is learned from its first datagram
    cfg.rates[LOSSY_A_TO_B] = rates;
    cfg.seed = seed;
    // Well under the 20 ms of the closing run, so a datagram held at the very end still gets out
    // before the last collect.
    cfg.hold_ms = 5;
    LossyRelay *r = lossy_relay_create(&cfg);
    EXPECT_NE(r, nullptr);
    if (!r)
        return run;
    sockaddr_in to = lossy_relay_address(r, 0);
    auto collect = [&] {
        uint8_t buf[64];
        ssize_t n;
        // Without blocking, recv returns -1 once B's queue is empty, which ends the loop; the
        // relay runs in this same thread, so a blocking wait here could never be satisfied.
        while ((n = recv(b, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            uint32_t seq;
            memcpy(&seq, buf, sizeof seq);
            EXPECT_EQ(n, 40);
            // The last of the 40 bytes repeats the low byte of the number, so 300 must end in 44.
            EXPECT_EQ(buf[39], static_cast<uint8_t>(seq)) << "payload damaged";
            run.arrived.push_back(seq);
        }
    };
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); i++) {
        uint8_t buf[40];
        // The fill comes first because the number then overwrites bytes 0 to 3; the other way
        // round it would be lost.
        memset(buf, static_cast<uint8_t>(i), sizeof buf);
        memcpy(buf, &i, sizeof i);
        sendto(a, buf, sizeof buf, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        // Running the relay and emptying B's queue after each single send keeps the order
        // repeatable and the socket buffers from filling, so a missing number points to the relay
        // and not to the kernel.
        lossy_relay_run(r, 0);
        collect();
    }
    lossy_relay_run(r, 20); // lets a datagram still held go out
    collect();
    lossy_relay_stats(r, &run.stats);
    lossy_relay_destroy(r);
    close(a);
    close(b);
    return run;
}

TEST(LossyRelay, WithoutRatesEverythingPassesInOrder) {
    Relayed run = relay_numbers(1, LossyRates{}, 300);
    // Asserted, not just expected, because the loop below indexes 300 elements.
    ASSERT_EQ(run.arrived.size(), 300u);
    for (uint32_t i = 0; i < 300; i++)
        EXPECT_EQ(run.arrived[i], i);
}

// Each direction has its own one-way delay; delayed datagrams keep their order.
TEST(LossyRelay, DelaysEachDirectionByItsOwnTime) {
    sockaddr_in a_addr, b_addr;
    int a = udp_socket(&a_addr), b = udp_socket(&b_addr);
    LossyRelayConfig cfg = {};
    cfg.a_local = ipv4("127.0.0.1", 0);
    cfg.b_local = ipv4("127.0.0.1", 0);
    cfg.a_peer = a_addr;
    cfg.b_peer = b_addr;
    cfg.delay_ms[LOSSY_A_TO_B] = 60;
    cfg.delay_ms[LOSSY_B_TO_A] = 0;
    LossyRelay *r = lossy_relay_create(&cfg);
    ASSERT_NE(r, nullptr);
    // The side picks which of the relay's two addresses is used: A sends to side 0 and B to side
    // 1.
    auto send_from = [&](int fd, int side, uint8_t tag) {
        sockaddr_in to = lossy_relay_address(r, side);
        sendto(fd, &tag, 1, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    };
    // Milliseconds until fd received the tags, in order (-1: not within 1 s).
    auto arrival_ms = [&](int fd, std::vector<uint8_t> tags) {
        // The clock starts before the relay is first run on the waiting datagrams, so its delay
        // falls wholly inside the measured time and 60 ms is a firm lower bound.
        double t0 = now_s();
        size_t next = 0;
        while (now_s() - t0 < 1.0) {
            lossy_relay_run(r, 2);
            uint8_t tag;
            while (recv(fd, &tag, 1, MSG_DONTWAIT) == 1) {
                EXPECT_EQ(tag, tags[next]) << "out of order";
                // Returning on the last expected tag also keeps next inside the vector.
                if (++next == tags.size())
                    return (now_s() - t0) * 1000;
            }
        }
        return -1.0;
    };
    // Two datagrams, so that the order under delay is tested as well as the time.
    send_from(a, 0, 1);
    send_from(a, 0, 2);
    double ab = arrival_ms(b, {1, 2});
    send_from(b, 1, 3);
    double ba = arrival_ms(a, {3});
    EXPECT_GE(ab, 60.0);
    // A time-out gives -1, which would pass the upper bound below; this check is the one that
    // catches it.
    EXPECT_GE(ba, 0.0);
    EXPECT_LT(ba, 60.0) << "the other direction is not delayed";
    lossy_relay_destroy(r);
    close(a);
    close(b);
}

TEST(LossyRelay, LosesDuplicatesAndReordersAtItsRates) {
    const LossyRates rates{0.10, 0.05, 0.05};
    const int n = 4000;
    Relayed run = relay_numbers(42, rates, n);
    std::map<uint32_t, int> copies;
    int swapped = 0;
    for (size_t i = 0; i < run.arrived.size(); i++) {
        copies[run.arrived[i]]++;
        // Counts each step down in the arrivals: 4, 6, 5, 7 gives one. A duplicate right behind
        // its first copy is equal, not smaller, and does not count.
        if (i > 0 && run.arrived[i] < run.arrived[i - 1])
            swapped++;
    }
    // Duplicates share one map entry, so the map's size is the count of distinct numbers that
    // arrived: 3600 entries would mean 400 lost.
    int lost = n - static_cast<int>(copies.size());
    int doubled = 0;
    for (auto &[seq, c] : copies) {
        EXPECT_LE(c, 2) << seq;
        doubled += c == 2;
    }
    // Binomial spread around the rates; wide enough never to flake with a
    // fixed seed, narrow enough to catch a rate applied twice or not at all.
    EXPECT_NEAR(lost, 0.10 * n, 0.03 * n);
    // The rate is applied to the 90 % expected to survive loss: 0.05 * 0.9 * 4000 = 180, accepted
    // within 80 either way.
    EXPECT_NEAR(doubled, 0.05 * 0.9 * n, 0.02 * n);
    EXPECT_NEAR(swapped, 0.05 * 0.9 * n, 0.02 * n);
    // Unlike the rates, the relay's own counters must match the arrivals exactly.
    EXPECT_EQ(run.stats.dropped[LOSSY_A_TO_B], static_cast<uint64_t>(lost));
    EXPECT_EQ(run.stats.duplicated[LOSSY_A_TO_B], static_cast<uint64_t>(doubled));
    // A held datagram is only ever overtaken by its direct successor.
    for (size_t i = 1; i < run.arrived.size(); i++) {
        if (run.arrived[i] < run.arrived[i - 1]) {
            // The branch ensures the earlier number is the larger, so the unsigned difference
            // cannot wrap.
            EXPECT_LE(run.arrived[i - 1] - run.arrived[i], 30u) << "held too long";
        }
    }
}

TEST(LossyRelay, SameSeedSameFatesOtherSeedOthers) {
    const LossyRates rates{0.05, 0.02, 0.02};
    Relayed first = relay_numbers(7, rates, 1000);
    Relayed again = relay_numbers(7, rates, 1000);
    Relayed other = relay_numbers(8, rates, 1000);
    // Comparing the whole arrival lists covers losses, duplicates and order at once.
    EXPECT_EQ(first.arrived, again.arrived);
    EXPECT_NE(first.arrived, other.arrived);
    // The two directions draw from sequences of their own.
    uint64_t ab = lossy_seed_state(7, LOSSY_A_TO_B), ba = lossy_seed_state(7, LOSSY_B_TO_A);
    std::vector<int> fa, fb;
    // The three rates add up to 0.09, so about 18 faults at most are expected in 200 draws; a much
    // shorter run could be all passes on both sides and look equal.
    for (int i = 0; i < 200; i++) {
        fa.push_back(lossy_next_fate(&ab, &rates));
        fb.push_back(lossy_next_fate(&ba, &rates));
    }
    EXPECT_NE(fa, fb);
}

TEST(LossyRelay, RefusesStrangersOnABoundSide) {
    sockaddr_in a_addr, b_addr, s_addr;
    int a = udp_socket(&a_addr), b = udp_socket(&b_addr), stranger = udp_socket(&s_addr);
    LossyRelayConfig cfg = {};
    cfg.a_local = ipv4("127.0.0.1", 0);
    cfg.b_local = ipv4("127.0.0.1", 0);
    cfg.a_peer = a_addr;
    cfg.b_peer = b_addr;
    LossyRelay *r = lossy_relay_create(&cfg);
    ASSERT_NE(r, nullptr);
    sockaddr_in to_a = lossy_relay_address(r, 0), to_b = lossy_relay_address(r, 1);
    sendto(stranger, "x", 1, 0, reinterpret_cast<const sockaddr *>(&to_a), sizeof to_a);
    // Sent before the same relay run as the stranger's datagram: its arrival at A shows that the
    // relay was working, so the silence at B means a refusal.
    sendto(b, "back", 4, 0, reinterpret_cast<const sockaddr *>(&to_b), sizeof to_b);
    lossy_relay_run(r, 0);
    char buf[8];
    EXPECT_EQ(recv(b, buf, sizeof buf, MSG_DONTWAIT), -1) << "stranger's datagram relayed";
    EXPECT_EQ(recv(a, buf, sizeof buf, MSG_DONTWAIT), 4) << "B's datagram not relayed to A";
    LossyRelayStats st;
    lossy_relay_stats(r, &st);
    // Counted under the direction the datagram would have taken, since it came in on A's side.
    EXPECT_EQ(st.foreign[LOSSY_A_TO_B], 1u);
    lossy_relay_destroy(r);
    close(a);
    close(b);
    close(stranger);
}

} // namespace
