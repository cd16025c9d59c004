#include "common/globals.h"
#include "harness.h"
#include "tunnel/frame_header.h"
#include "tunnel/stream_tunnel.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace kivtest;

namespace {

// Gives a test a fresh connected socket pair and a 100 ms header wait, the figure that the time
// limits in the tests below are built around.
class FrameHeader : public ::testing::Test {
  protected:
    void SetUp() override {
        kiv_tunnel_timing_reset();
        // Lets the timeout tests run out quickly. A getKivHeader test that pauses longer than this
        // inside a header and still expects success must raise it first.
        kivTunnelTiming.headerWaitMs = 100;
        auto p = unix_pair();
        reader = p.first;
        writer = p.second;
    }
    void TearDown() override {
        close(reader);
        // A test may already have closed the writer to signal end of stream and set it to -1, so
        // it is not closed a second time here.
        if (writer >= 0)
            close(writer);
        // The timing is global, so the short wait would otherwise carry over into tests that run
        // later in the same process.
        kiv_tunnel_timing_reset();
    }
    int reader = -1, writer = -1;
};

// One header as sent, the struct contents before the call and what the call must leave there.
// Starting from a preset shows which fields the reader overwrites and which it leaves alone.
struct HeaderCase {
    const char *name;
    std::string wire;
    KivHeader preset;
    // 1 when the header ended and exactly three counted lines were seen, otherwise 0. Length, type
    // and control lines count; the session ID line does not.
    int result;
    int32_t len;
    int type;
    int control;
    // Includes the line end where it fits: the reader stores the ID together with its CR LF, at
    // most 31 characters in all.
    std::string sessionID;
    const char *diag; // nullptr: no diagnostic expected
};

KivHeader preset(int32_t len, int type, int control) {
    KivHeader h{};
    h.kivDataLen = len;
    h.kivProtocolType = type;
    h.kivControl = control;
    // Copies five letters and the terminator. Cases without a session ID line expect an empty
    // string, so the reader has to clear this leftover, whereas length, type and control keep
    // their preset when no line sets them.
    memcpy(h.kivSessionID, "stale", 6);
    return h;
}

TEST_F(FrameHeader, ReadsHeadersAsTheViewersSendThem) {
    // With an all-zero preset a field left alone looks the same as one set to zero, so the cases
    // about keeping or replacing a value start from rtsp or started.
    const KivHeader zero = preset(0, 0, 0);
    const KivHeader rtsp = preset(77, KIV_PROTOCOL_TYPE_RTSP, KIV_CONTROL_NA);
    const KivHeader started = preset(5, KIV_PROTOCOL_TYPE_HTTP_TA, KIV_CONTROL_START_TA);
    // The number of counted lines decides the result, not which keys they carry: two length lines
    // and a control line make three and pass with the type still at its preset, while a type line
    // on top makes four and fails. A line with an unknown word such as FTP counts but sets
    // nothing. In the long-line case the length key starts after 200 characters and the control
    // key after 263, so they fall into different pieces and count as two.
    const HeaderCase cases[] = {
        {"keep-alive", "KivDataLen: 0\r\nKivProtocolType: HTTP\r\nKivControl: KEEP-ALIVE\r\n\r\n",
         rtsp, 1, 0, KIV_PROTOCOL_TYPE_HTTP, KIV_CONTROL_KEEP_ALIVE, "", nullptr},
        {"reverse order",
         "KivControl: KEEP-ALIVE\r\nKivProtocolType: HTTP\r\nKivDataLen: 0\r\n\r\n", rtsp, 1, 0,
         KIV_PROTOCOL_TYPE_HTTP, KIV_CONTROL_KEEP_ALIVE, "", nullptr},
        {"two counted lines", "KivDataLen: 9\r\nKivProtocolType: RTSP\r\n\r\n", zero, 0, 9,
         KIV_PROTOCOL_TYPE_RTSP, 0, "", nullptr},
        {"no known key", "Host: x\r\nKivSessionID: s\r\n\r\n", zero, 0, 0, 0, 0, "s\r\n",
         "getKivHeader paramCnt:0 (error)\n"},
        {"only the empty line", "\r\n", zero, 0, 0, 0, 0, "", "getKivHeader paramCnt:0 (error)\n"},
        {"repeated length keeps the type",
         "KivDataLen: 1\r\nKivDataLen: 12\r\nKivControl: NA\r\n\r\n", rtsp, 1, 12,
         KIV_PROTOCOL_TYPE_RTSP, KIV_CONTROL_NA, "", nullptr},
        {"unknown type word counts",
         "KivDataLen: 3\r\nKivProtocolType: FTP\r\nKivControl: NA\r\n\r\n", rtsp, 1, 3,
         KIV_PROTOCOL_TYPE_RTSP, KIV_CONTROL_NA, "", nullptr},
        {"NA leaves the preset control",
         "KivDataLen: 3\r\nKivProtocolType: HTTP-TA\r\nKivControl: NA\r\n\r\n", started, 1, 3,
         KIV_PROTOCOL_TYPE_HTTP_TA, KIV_CONTROL_START_TA, "", nullptr},
        {"DISCONNECTED leaves it too",
         "KivDataLen: 3\r\nKivProtocolType: HTTP\r\nKivControl: DISCONNECTED\r\n\r\n", started, 1,
         3, KIV_PROTOCOL_TYPE_HTTP, KIV_CONTROL_START_TA, "", nullptr},
        {"stop", "KivDataLen: 2\r\nKivProtocolType: HTTP-TA\r\nKivControl: STOP-TWO-WAY\r\n\r\n",
         zero, 1, 2, KIV_PROTOCOL_TYPE_HTTP_TA, KIV_CONTROL_STOP_TA, "",
         "KivControl: STOP-TWO-WAY (2)\n"},
        {"start", "KivDataLen: 2\r\nKivProtocolType: HTTP-TA\r\nKivControl: START-TWO-WAY\r\n\r\n",
         zero, 1, 2, KIV_PROTOCOL_TYPE_HTTP_TA, KIV_CONTROL_START_TA, "",
         "KivControl: START-TWO-WAY (1)\n"},
        {"RTSP-RTP reads as RTSP",
         "KivDataLen: 4\r\nKivProtocolType: RTSP-RTP\r\nKivControl: NA\r\n\r\n", zero, 1, 4,
         KIV_PROTOCOL_TYPE_RTSP, 0, "", nullptr},
        {"session ID of 10",
         "KivSessionID: 0123456789\r\nKivDataLen: 0\r\nKivProtocolType: "
         "HTTP\r\nKivControl: KEEP-ALIVE\r\n\r\n",
         zero, 1, 0, 0, KIV_CONTROL_KEEP_ALIVE, "0123456789\r\n", nullptr},
        {"session ID of 29 keeps its line end",
         "KivSessionID: " + std::string(29, 'i') +
             "\r\nKivDataLen: 0\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\n\r\n",
         zero, 1, 0, 0, 0, std::string(29, 'i') + "\r\n", nullptr},
        {"session ID of 40 is cut at 31",
         "KivSessionID: " + std::string(40, 'j') +
             "\r\nKivDataLen: 0\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\n\r\n",
         zero, 1, 0, 0, 0, std::string(31, 'j'), nullptr},
        {"atoi reading", "KivDataLen:   -17xyz\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\n\r\n",
         zero, 1, -17, 0, 0, "", nullptr},
        {"huge length saturates",
         "KivDataLen: 99999999999\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\n\r\n", zero, 1,
         INT32_MAX, 0, 0, "", nullptr},
        {"key found anywhere in the line",
         "xxKivDataLen: 5\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\n\r\n", zero, 1, 5, 0, 0, "",
         nullptr},
        {"LF alone does not end the header",
         "KivDataLen: 5\nKivProtocolType: HTTP\nKivControl: NA\n\n", zero, 0, 5, 0, 0, "",
         "getKivHeader paramCnt:3 (error)\n"},
        {"four counted lines",
         "KivDataLen: 1\r\nKivDataLen: 1\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\n\r\n", zero,
         0, 1, 0, 0, "", nullptr},
        {"long line arrives in pieces, each classified",
         std::string(200, 'p') + "KivDataLen: 8" + std::string(50, 'q') +
             "KivControl: NA\r\nKivProtocolType: RTSP\r\n\r\n",
         zero, 1, 8, KIV_PROTOCOL_TYPE_RTSP, 0, "", nullptr},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        DiagCapture diag;
        // The payload follows directly, so a reader that takes even one byte beyond the empty line
        // is caught below.
        ASSERT_TRUE(send_all(writer, c.wire + "PAYLOAD"));
        KivHeader h = c.preset;
        EXPECT_EQ(getKivHeader(reader, &h), c.result);
        EXPECT_EQ(h.kivDataLen, c.len);
        EXPECT_EQ(h.kivProtocolType, c.type);
        EXPECT_EQ(h.kivControl, c.control);
        EXPECT_EQ(std::string(h.kivSessionID), c.sessionID);
        // A result of 0 does not always come with a message: a finished header with two or four
        // counted lines fails without the paramCnt text, while one with no counted line, or one
        // that never ends, prints it.
        if (c.diag) {
            EXPECT_TRUE(diag.has(c.diag)) << diag.text();
        } else {
            EXPECT_EQ(diag.text().find("paramCnt"), std::string::npos) << diag.text();
        }
        // Positioned at the first payload byte (unless the header never ended).
        std::string rest = read_until_quiet(reader, 20);
        // The lone empty line is a whole header but contains no double CR LF, hence the second
        // condition. The read above runs for every case, because they share one socket pair and
        // leftovers would become part of the next header.
        if (c.wire.find("\r\n\r\n") != std::string::npos || c.wire == "\r\n") {
            EXPECT_EQ(rest, "PAYLOAD");
        }
    }
}

TEST_F(FrameHeader, HeaderSplitAcrossSegmentsIsReadWhole) {
    // The two pauses below add up to 400 ms, and the wait covers the header as a whole, so the
    // fixture's 100 ms would be too short.
    kivTunnelTiming.headerWaitMs = 1000;
    std::thread viewer([&] {
        // The first cut falls inside the key KivProtocolType and the second just before the empty
        // line, so both a broken line and a missing end have to be waited for.
        send_all(writer, "KivDataLen: 0\r\nKivProto");
        sleep_ms(200);
        send_all(writer, "colType: HTTP\r\nKivControl: KEEP-ALIVE\r\n");
        sleep_ms(200);
        send_all(writer, "\r\n");
    });
    // getKivHeader fails at once when nothing is queued, so the first bytes must be there before
    // the call; the wait applies only to the rest.
    pollfd p{reader, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1); // called once readable, as the tunnel does
    KivHeader h{};
    EXPECT_EQ(getKivHeader(reader, &h), 1);
    EXPECT_EQ(h.kivControl, KIV_CONTROL_KEEP_ALIVE);
    viewer.join();
}

TEST_F(FrameHeader, HeaderWhoseRestNeverComesFails) {
    // The round with the open writer has to come first, since closing it ends the pair that both
    // rounds share.
    for (bool closing : {false, true}) {
        DiagCapture diag;
        send_all(writer, "KivDataLen: 0\r\nKivProtocolType: HTTP\r\n");
        if (closing) {
            close(writer);
            writer = -1;
        }
        KivHeader h{};
        long long t0 = now_ms();
        EXPECT_EQ(getKivHeader(reader, &h), 0);
        long long took = now_ms() - t0;
        // Both complete lines were counted, but without the empty line the header still fails.
        EXPECT_TRUE(diag.has("getKivHeader paramCnt:2 (error)\n")) << diag.text();
        // End of stream must end the read well before the 100 ms wait. With the writer open the
        // wait has to pass in full; 95 leaves room for a clock that counts whole milliseconds.
        if (closing) {
            EXPECT_LT(took, 80);
        } else {
            EXPECT_GE(took, 95);
        }
    }
}

// The wait for the rest of a header runs out inside a line: the piece read
// so far is not a line, so it must not set a field (a length of 1 instead
// of 123, no control word instead of STOP).
TEST_F(FrameHeader, LineCutByTheWaitIsNeverReadInPart) {
    // In the first case only the 1 of 123 arrives in time, so the length stays at 77 and nothing
    // is counted. In the second the length and type lines are complete and count as two, while the
    // cut STOP-TW leaves the control at NA.
    struct Case {
        const char *before, *after;
        int32_t len; // what the complete lines leave (preset 77)
        const char *diag;
    } cases[] = {
        {"KivDataLen: 1", "23\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\n\r\n", 77,
         "getKivHeader paramCnt:0 (error)\n"},
        {"KivDataLen: 5\r\nKivProtocolType: HTTP-TA\r\nKivControl: STOP-TW", "O-WAY\r\n\r\n", 5,
         "getKivHeader paramCnt:2 (error)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        // Each case has its own pair, because the late rest is sent after the reader has given up
        // and would otherwise be read as the start of the next case.
        auto p = unix_pair();
        DiagCapture diag;
        // The rest comes after one and a half waits: a reader that takes the
        // cut piece as a line is still waiting for the next one by then.
        std::thread viewer([&] {
            send_all(p.second, c.before);
            sleep_ms(150);
            send_all(p.second, c.after);
        });
        pollfd ready{p.first, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 2000), 1); // called once readable, as the tunnel does
        KivHeader h = preset(77, KIV_PROTOCOL_TYPE_RTSP, KIV_CONTROL_NA);
        EXPECT_EQ(getKivHeader(p.first, &h), 0);
        // The call gives up after about 100 ms, when the viewer still has to send its second piece
        // at 150 ms, so the thread must finish before its socket is closed.
        viewer.join();
        EXPECT_EQ(h.kivDataLen, c.len);
        EXPECT_EQ(h.kivControl, KIV_CONTROL_NA);
        EXPECT_TRUE(diag.has(c.diag)) << diag.text();
        EXPECT_FALSE(diag.has("KivControl: STOP-TWO-WAY")) << diag.text();
        close(p.first);
        close(p.second);
    }
}

// A sender that trickles a header, each piece well within the wait, still
// gets no more than one wait for the whole header.
TEST_F(FrameHeader, TrickledHeaderIsBoundedAsAWhole) {
    const std::string ka =
        "KivDataLen: 0\r\nKivProtocolType: HTTP\r\nKivControl: KEEP-ALIVE\r\n\r\n";
    // Both gaps are shorter than the 100 ms wait, so a wait restarted for each piece would never
    // expire and the header would be accepted. Measured from the start it does expire: 64 bytes at
    // 20 ms take 1280 ms, and the empty line of the second case is sent after three gaps, at 240
    // ms.
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        int gapMs;
    } cases[] = {
        {"a byte at a time", {}, 20}, // about 1.3 s in all
        {"a line at a time",
         {"KivDataLen: 0\r\n", "KivProtocolType: HTTP\r\n", "KivControl: KEEP-ALIVE\r\n", "\r\n"},
         80},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty list is filled with the header split into single characters, which is why the
        // cases are not const.
        if (c.pieces.empty())
            for (char ch : ka)
                c.pieces.emplace_back(1, ch);
        auto p = unix_pair();
        // Set by the test once it has its result and read by the sending thread, so that the
        // sender can stop without trickling out the whole header.
        std::atomic<bool> stop{false};
        std::thread viewer([&] {
            for (const std::string &piece : c.pieces) {
                if (stop)
                    break;
                send_all(p.second, piece);
                sleep_ms(c.gapMs);
            }
        });
        DiagCapture diag;
        pollfd ready{p.first, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 2000), 1);
        KivHeader h{};
        long long t0 = now_ms();
        EXPECT_EQ(getKivHeader(p.first, &h), 0);
        long long took = now_ms() - t0;
        stop = true;
        viewer.join();
        // A single wait is 100 ms, while a reader that restarted it for each piece would need
        // about 240 ms or more; 200 tells the two apart.
        EXPECT_LT(took, 200);
        EXPECT_TRUE(diag.has("getKivHeader paramCnt:")) << diag.text();
        close(p.first);
        close(p.second);
    }
}

TEST_F(FrameHeader, NothingQueuedFailsAtOnce) {
    DiagCapture diag;
    KivHeader h{};
    long long t0 = now_ms();
    EXPECT_EQ(getKivHeader(reader, &h), 0);
    // With not even a first byte queued, the call must return without spending the 100 ms wait.
    EXPECT_LT(now_ms() - t0, 80);
    EXPECT_TRUE(diag.has("getKivHeader paramCnt:0 (error)\n"));
}

// getKivDataLen reads a header from the relay socket and returns only its length: the last one
// when the line is repeated, 0 when there is none, and -1 when the stream ends before the empty
// line, even if a length line was already complete.
TEST_F(FrameHeader, DataLenForTheRelayConnection) {
    struct Case {
        std::string wire;
        bool closeAfter;
        int result;
    } cases[] = {
        {"KivDataLen: 42\r\nKivProtocolType: HTTP\r\n\r\n", false, 42},
        {"KivProtocolType: HTTP\r\n\r\n", false, 0},
        {"KivDataLen: 1\r\nKivDataLen: 7\r\n\r\n", false, 7},
        {"KivDataLen: 1\r\nKivProt", true, -1},
        {"", true, -1},
    };
    for (const Case &c : cases) {
        auto p = unix_pair();
        P2pConn conn;
        p2p_conn_init(&conn);
        conn.relaySocket = p.first;
        // In the two failing cases the word body becomes part of the unfinished header; in the
        // others it is data that must stay on the socket.
        send_all(p.second, c.wire + "body");
        // Ends the stream towards the reader but keeps the descriptor open, so the close at the
        // end of the loop fits all cases.
        if (c.closeAfter)
            shutdown(p.second, SHUT_WR);
        EXPECT_EQ(getKivDataLen(&conn), c.result) << c.wire;
        if (c.result >= 0) {
            EXPECT_EQ(read_n(p.first, 4, 200), "body");
        }
        close(p.first);
        close(p.second);
    }
}

// The next header may be long in coming, but once begun it must arrive
// whole within one budget: a relay that trickles bytes cannot hold the
// session a wait per byte.
TEST_F(FrameHeader, DataLenBoundsTheWholeHeader) {
    const std::string header = "KivDataLen: 5\r\n\r\n";
    std::vector<std::string> bytes;
    for (char c : header)
        bytes.emplace_back(1, c);
    struct Case {
        const char *name;
        int firstDelayMs;
        std::vector<std::string> pieces;
        int gapMs;
        int budgetMs;
        int result;
        int maxMs; // the call returns within this
    } cases[] = {
        {"rest in flight within the budget", 0, {"KivDataLen: 5", "\r\n\r\n"}, 300, 1000, 5, 900},
        {"first byte later than the budget", 500, {header}, 0, 100, 5, 900},
        // 17 bytes 60 ms apart: each within any per-byte wait, the whole
        // far beyond the budget.
        {"trickled a byte at a time", 0, bytes, 60, 300, -1, 700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kivTunnelTiming.headerWaitMs = c.budgetMs;
        auto p = unix_pair();
        P2pConn conn;
        p2p_conn_init(&conn);
        conn.relaySocket = p.first;
        const long long t0 = now_ms();
        std::thread sender([&, fd = p.second] {
            sleep_ms(c.firstDelayMs);
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                if (i > 0)
                    sleep_ms(c.gapMs);
                send_all(fd, c.pieces[i]);
            }
        });
        EXPECT_EQ(getKivDataLen(&conn), c.result);
        EXPECT_LT(now_ms() - t0, c.maxMs);
        sender.join();
        close(p.first);
        close(p.second);
    }
}

// The session ID line comes last and is left out when the ID is null or empty. A stored ID may
// carry its own line end, so the writer adds just what is missing: nothing after an LF, an LF
// after a lone CR, both after plain text.
TEST(HeaderWriter, WritesTheCameraOrder) {
    char buf[KIV_HEADER_BUF_CAP];
    struct Case {
        int len;
        const char *proto, *control, *sid;
        std::string expect;
    } cases[] = {
        {0, "HTTP", "KEEP-ALIVE", "",
         "KivDataLen: 0\r\nKivProtocolType: HTTP\r\nKivControl: KEEP-ALIVE\r\n\r\n"},
        {120, "HTTP", "NA", "abc\r\n",
         "KivDataLen: 120\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\nKivSessionID: "
         "abc\r\n\r\n"},
        {204, "RTSP-RTP", "NA", nullptr,
         "KivDataLen: 204\r\nKivProtocolType: RTSP-RTP\r\nKivControl: NA\r\n\r\n"},
        // Stored IDs of 30 and of 31+ characters lost (part of) their line end.
        {0, "HTTP-TA", "DISCONNECTED", "012345678901234567890123456789\r",
         "KivDataLen: 0\r\nKivProtocolType: HTTP-TA\r\nKivControl: DISCONNECTED\r\nKivSessionID: "
         "012345678901234567890123456789\r\n\r\n"},
        {0, "HTTP", "NA", "0123456789012345678901234567890",
         "KivDataLen: 0\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\nKivSessionID: "
         "0123456789012345678901234567890\r\n\r\n"},
        // An ID that came with a bare LF goes out as it came.
        {1, "RTSP", "NA", "lf\n",
         "KivDataLen: 1\r\nKivProtocolType: RTSP\r\nKivControl: NA\r\nKivSessionID: lf\n\r\n"},
    };
    for (const Case &c : cases) {
        int n = kiv_header_write(buf, sizeof buf, c.len, c.proto, c.control, c.sid);
        // A result of -1 becomes an empty string here, so it shows up as a mismatch and is not
        // converted to a huge size.
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.expect);
    }
    // This header takes 56 characters (15 + 23 + 16 + 2) and cannot fit. The buffer must then hold
    // an empty string, although the first line alone would have fitted.
    char small[20];
    EXPECT_EQ(kiv_header_write(small, sizeof small, 0, "HTTP", "NA", nullptr), -1);
    EXPECT_EQ(small[0], '\0');
}

TEST(HeaderWriter, EchoedLongIDsStillEndTheHeader) {
    // What the tunnel echoes must read back as a complete header.
    for (int idlen : {29, 30, 31, 45}) {
        // Together with CR LF an ID of 29 just fills the 31 stored characters. One of 30 loses the
        // LF, one of 31 loses both, and one of 45 also loses 14 characters of its own.
        auto p = unix_pair();
        std::string id(static_cast<size_t>(idlen), 'q');
        send_all(p.second, "KivDataLen: 0\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\n"
                           "KivSessionID: " +
                               id + "\r\n\r\n");
        KivHeader in{};
        ASSERT_EQ(getKivHeader(p.first, &in), 1);
        char buf[KIV_HEADER_BUF_CAP];
        int n = kiv_header_write(buf, sizeof buf, 0, "HTTP", "KEEP-ALIVE", in.kivSessionID);
        ASSERT_GT(n, 0);
        std::string out(buf, static_cast<size_t>(n));
        EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n") << idlen;
        // Of these lengths only 29 is stored with its line end intact, so the writer has nothing
        // to repair.
        if (idlen <= 29) {
            EXPECT_NE(out.find("KivSessionID: " + id + "\r\n\r\n"), std::string::npos);
        }
        // The echo goes back through the same pair and must again give three counted lines and a
        // proper end; the ID line adds nothing to the count.
        send_all(p.second, out);
        KivHeader back{};
        EXPECT_EQ(getKivHeader(p.first, &back), 1);
        EXPECT_EQ(back.kivControl, KIV_CONTROL_KEEP_ALIVE);
        close(p.first);
        close(p.second);
    }
}

TEST(FrameHeaderBinary, LittleEndianLengthThenZeros) {
    FRAME_HEADER h;
    // Filled with 0xee first, so that a byte frame_header_init does not write shows up in the
    // comparison.
    memset(&h, 0xee, sizeof h);
    static_assert(sizeof h == 12);
    // The lowest byte goes first, so 0x01020304 is stored as 04 03 02 01. A negative length is
    // stored in two's complement: -2 becomes fe ff ff ff.
    frame_header_init(&h, 0x01020304);
    const uint8_t expect[12] = {4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(h.bytes, expect, 12), 0);
    frame_header_init(&h, -2);
    const uint8_t neg[4] = {0xfe, 0xff, 0xff, 0xff};
    EXPECT_EQ(memcmp(h.bytes, neg, 4), 0);
}

TEST(SessionRecord, InitAndCutTexts) {
    P2pConn c;
    // The fill shows that p2p_conn_init sets the checked fields itself. The socket must become -1,
    // since 0 is a valid descriptor.
    memset(&c, 'x', sizeof c);
    p2p_conn_init(&c);
    EXPECT_EQ(c.relaySocket, -1);
    EXPECT_EQ(c.moreXMLPending, 0);
    EXPECT_STREQ(c.peerIp, "");
    // Text that is too long is cut to leave room for the terminator, here to seven of nine
    // characters. A null text empties the field.
    p2p_conn_set_text(c.relayPort, sizeof c.relayPort, "123456789");
    EXPECT_STREQ(c.relayPort, "1234567");
    p2p_conn_set_text(c.peerIp, sizeof c.peerIp, "10.0.0.1");
    EXPECT_STREQ(c.peerIp, "10.0.0.1");
    p2p_conn_set_text(c.peerIp, sizeof c.peerIp, nullptr);
    EXPECT_STREQ(c.peerIp, "");
    // These sizes are pinned, so changing either buffer in the record means changing this test
    // too.
    EXPECT_EQ(sizeof c.moreXML, 8192u);
    EXPECT_EQ(sizeof c.relayIp, 64u);
}

} // namespace
