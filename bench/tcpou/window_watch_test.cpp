#include "window_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint8_t kSyn = 0x02, kAck = 0x10;

void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// An IPv4/TCP header as it crosses the bridge; checksums do not matter here.
std::vector<uint8_t> segment(uint8_t flags, uint32_t seq, uint32_t ack, uint16_t window,
                             std::vector<uint8_t> options = {}) {
    while (options.size() % 4)
        options.push_back(1); // no-operation
    size_t tcp_len = 20 + options.size();
    std::vector<uint8_t> p(20 + tcp_len, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 6;
    uint8_t *t = p.data() + 20;
    put32(t + 4, seq);
    put32(t + 8, ack);
    t[12] = static_cast<uint8_t>(tcp_len / 4 << 4);
    t[13] = flags;
    t[14] = static_cast<uint8_t>(window >> 8);
    t[15] = static_cast<uint8_t>(window);
    std::copy(options.begin(), options.end(), t + 20);
    return p;
}

void pass(WindowWatch *w, const std::vector<uint8_t> &p, int from_peer) {
    window_watch_packet(w, p.data(), p.size(), from_peer);
}

// The sender's first byte sits just below the wrap of the sequence space.
constexpr uint32_t kIsn = 0xFFFFFF00u;
constexpr uint32_t kFirst = kIsn + 1;

struct Step {
    const char *what;
    int from_peer;
    uint8_t flags;
    uint32_t offset;   // of the acknowledgement, from the first byte
    uint16_t window;   // as carried in the header
    int64_t wide_edge; // expected afterwards
    uint32_t widest;   // expected afterwards
};

TEST(WindowWatch, FindsTheEdgeOfEveryWindowAboveTheLimit) {
    WindowWatch w;
    w.limit = 4096;
    pass(&w, segment(kSyn, kIsn, 0, 64240, {3, 3, 7}), 1);
    // The SYN-ACK offers scale 2 with an unscaled 2048; every later window
    // counts four times what its header says.
    const std::vector<uint8_t> mss_ws = {2, 4, 0x04, 0x0C, 3, 3, 2};
    pass(&w, segment(kSyn | kAck, 777, kFirst, 2048, mss_ws), 0);
    EXPECT_EQ(w.wide_edge.load(), 0);
    const Step steps[] = {
        {"at the limit after scaling", 0, kAck, 300, 1024, 0, 0},
        {"above it only once scaled", 0, kAck, 400, 1025, 400 + 4100, 4100},
        {"the sender's own window is not the receiver's", 1, kAck, 0, 65535, 4500, 4100},
        {"past the wrap of the sequence space", 0, kAck, 900, 16384, 900 + 65536, 65536},
        {"a nearer edge leaves the furthest", 0, kAck, 1000, 2000, 66436, 65536},
        {"back under the limit", 0, kAck, 70000, 1000, 66436, 65536},
        {"a bare segment without ACK", 0, 0x04, 80000, 60000, 66436, 65536},
    };
    for (const Step &s : steps) {
        pass(&w, segment(s.flags, s.from_peer ? kFirst : 778, kFirst + s.offset, s.window),
             s.from_peer);
        EXPECT_EQ(w.wide_edge.load(), s.wide_edge) << s.what;
        EXPECT_EQ(w.widest.load(), s.widest) << s.what;
    }
}

TEST(WindowWatch, UnscaledWindowsWithoutTheOption) {
    WindowWatch w;
    w.limit = 4096;
    pass(&w, segment(kSyn, kIsn, 0, 64240), 1);
    pass(&w, segment(kSyn | kAck, 777, kFirst, 8192), 0); // the clamp not held from the start
    EXPECT_EQ(w.wide_edge.load(), 8192);
    pass(&w, segment(kAck, 778, kFirst + 5000, 5000), 0);
    EXPECT_EQ(w.wide_edge.load(), 10000);
}

TEST(WindowWatch, NothingBeforeTheSendersSyn) {
    WindowWatch w;
    pass(&w, segment(kAck, 778, 5000, 65535), 0);
    EXPECT_EQ(w.wide_edge.load(), 0);
    EXPECT_EQ(w.widest.load(), 0u);
}

TEST(MeasuredPart, StartsPastTheLastWideEdge) {
    WindowWatch w;
    w.wide_edge = 10000;
    MeasuredPart m;
    measured_part_note(&m, w, 4000, 1.0);
    measured_part_note(&m, w, 9999, 1.1);
    EXPECT_EQ(m.start_offset, -1);
    EXPECT_LT(measured_part_rate(m, w), 0);
    measured_part_note(&m, w, 12000, 1.2);
    measured_part_note(&m, w, 2012000, 2.2);
    EXPECT_EQ(m.start_offset, 12000);
    EXPECT_DOUBLE_EQ(measured_part_rate(m, w), 2.0);

    // A wide window inside the part: measured again once the reads pass it.
    w.wide_edge = 2100000;
    measured_part_note(&m, w, 2050000, 2.3);
    EXPECT_EQ(m.start_offset, -1);
    measured_part_note(&m, w, 2100000, 2.4);
    measured_part_note(&m, w, 3100000, 3.4);
    EXPECT_EQ(m.start_offset, 2100000);
    EXPECT_DOUBLE_EQ(measured_part_rate(m, w), 1.0);
}

TEST(MeasuredPart, NoRateWhenTheWindowNeverHeld) {
    WindowWatch w;
    MeasuredPart m;
    measured_part_note(&m, w, 1000, 1.0);
    measured_part_note(&m, w, 5000, 2.0);
    w.wide_edge = 9000; // advertised after the last read
    EXPECT_LT(measured_part_rate(m, w), 0);

    MeasuredPart one; // the whole transfer arrived in the read that started the part
    WindowWatch none;
    measured_part_note(&one, none, 5000, 1.0);
    EXPECT_LT(measured_part_rate(one, none), 0);
}

} // namespace
