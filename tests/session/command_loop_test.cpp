// Control messages as the command loop reads them: where a second message
// starts, messages of different shifts in one run of bytes, what is logged
// of a message with credentials, and admin requests in a process without a
// plugin loader.
#include "common/diag.h"
#include "common/globals.h"
#include "session/admin_protocol.h"
#include "session/command_loop.h"
#include "session/ctrl_stream.h"
#include "session/session_io.h"

#include "fake_clock.h"
#include "old_viewer.h"
#include "proto/session_end.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace old_viewer;

TEST(SegmentXML, SecondParamOffset) {
    const std::string m = code_msg(1100);
    struct Case {
        std::string text;
        int len; // -1: the whole text
        int want;
    } cases[] = {
        {m, -1, 0},
        {m + m, -1, static_cast<int>(m.size())},
        {m + m + m, -1, static_cast<int>(m.size())},
        // "<param>" as the last seven bytes is never examined.
        {"x<param>", -1, 0},
        {"<param><param>", -1, 0},
        {"<param><param>x", -1, 7},
        {m + m, static_cast<int>(m.size()) + 6, 0},
    };
    for (const Case &c : cases) {
        int len = c.len < 0 ? static_cast<int>(c.text.size()) : c.len;
        EXPECT_EQ(segmentXML(c.text.c_str(), len), c.want) << c.text;
    }
}

TEST(CtrlDecode, EachMessageWithItsOwnShift) {
    const std::string a = cgi_msg("/cgi-bin/get_status.cgi?a=1");
    const std::string b = code_msg(1200);
    struct Case {
        std::string raw;
        std::string want;
    } cases[] = {
        {encode(a, 3) + encode(b, 5), a + b},
        {encode(a, 0) + encode(b, 7), a + b},
        {encode(a, 6), a},
        // A foreign first byte: the message reads as empty.
        {std::string("\x01") + a.substr(1), ""},
        // Stray bytes after a whole message are dropped.
        {encode(a, 2) + "\x01\x02", a},
    };
    for (const Case &c : cases) {
        char buf[KIV_CTRL_MSG_CAP];
        int n = ctrl_decode_messages(c.raw.data(), static_cast<int>(c.raw.size()), buf, sizeof buf);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.want);
    }
}

// Viewers may follow each control message with white space, encoded with
// the message or as it stands. Every message must come out, in order, from
// the peer-to-peer reader however the bytes are cut into reads, and from a
// relay frame that holds them all.
TEST(CtrlStream, WhiteSpaceBetweenMessages) {
    const std::string m[3] = {cgi_msg("/cgi-bin/a.cgi?n=1"), code_msg(1200),
                              cgi_msg("/cgi-bin/b.cgi?n=3")};
    const std::string want = m[0] + m[1] + m[2];
    struct Shifts {
        int s[3];
    };
    std::vector<Shifts> shifts;
    for (int k = 0; k < 8; ++k)
        shifts.push_back({{k, k, k}});
    // A separator under one message's shift that looks like the first byte
    // of the next message: a line feed under 3 reads as '<' + 5, a carriage
    // return under 2 as '<' + 7, a blank under 7 as '<' + 4.
    shifts.push_back({{3, 5, 3}});
    shifts.push_back({{2, 7, 2}});
    shifts.push_back({{7, 4, 7}});
    enum Cut { kOneRead, kAfterSeparator, kBeforeSeparator };
    for (const Shifts &sh : shifts) {
        for (std::string sep : {"", "\n", "\r\n", " "}) {
            for (bool sepEncoded : {true, false}) {
                std::string wire;
                size_t firstEnd = 0; // where the first message's own bytes end
                for (int i = 0; i < 3; ++i) {
                    wire += sepEncoded ? encode(m[i] + sep, sh.s[i]) : encode(m[i], sh.s[i]) + sep;
                    if (i == 0)
                        firstEnd = m[0].size();
                }
                const std::string trace = "shifts " + std::to_string(sh.s[0]) +
                                          std::to_string(sh.s[1]) + std::to_string(sh.s[2]) +
                                          " separator " + std::to_string(sep.size()) +
                                          (sepEncoded ? " encoded" : " plain");
                char buf[KIV_CTRL_MSG_CAP];
                int n = ctrl_decode_messages(wire.data(), static_cast<int>(wire.size()), buf,
                                             sizeof buf);
                EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), want)
                    << trace << ", relay frame";
                for (Cut cut : {kOneRead, kAfterSeparator, kBeforeSeparator}) {
                    std::vector<std::string> reads;
                    size_t at = cut == kOneRead          ? wire.size()
                                : cut == kAfterSeparator ? firstEnd + sep.size()
                                                         : firstEnd;
                    reads.push_back(wire.substr(0, at));
                    if (at < wire.size())
                        reads.push_back(wire.substr(at));
                    kiv_session::CtrlStream stream;
                    std::string got;
                    for (const std::string &r : reads) {
                        memcpy(stream.tail(), r.data(), r.size());
                        stream.added(static_cast<int>(r.size()));
                        for (;;) {
                            int len = stream.take(buf, sizeof buf, false);
                            ASSERT_GE(len, 0) << trace << ", cut " << cut;
                            if (len == 0)
                                break;
                            got.append(buf, static_cast<size_t>(len));
                        }
                    }
                    EXPECT_EQ(got, want) << trace << ", cut " << cut;
                }
            }
        }
    }
}

// Bytes that start no message are passed over until one starts; only a
// message that begins and never ends is held.
TEST(CtrlStream, StrayBytesAreSkippedToTheNextMessage) {
    const std::string a = code_msg(1100);
    struct Case {
        std::string raw;
        std::string want;
        int held; // bytes still held afterwards
    } cases[] = {
        {std::string("\x01\x02") + encode(a, 4), a, 0},
        // '<' + 3 that does not go on as "<param" under shift 3.
        {std::string("?xyz") + encode(a, 2), a, 0},
        {"\n\n", "", 0},
        // The beginning of a message whose rest has not come.
        {encode(a, 6).substr(0, 3), "", 3},
        {encode(a, 1).substr(0, 20), "", 20},
    };
    for (const Case &c : cases) {
        kiv_session::CtrlStream stream;
        memcpy(stream.tail(), c.raw.data(), c.raw.size());
        stream.added(static_cast<int>(c.raw.size()));
        char buf[KIV_CTRL_MSG_CAP];
        int len = stream.take(buf, sizeof buf, false);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(len > 0 ? len : 0)), c.want);
        EXPECT_EQ(stream.n, c.held);
    }
}

// A whole cipher frame is handed out at once even when the bytes after it
// will not open; the reader refuses those on the next take.
TEST(CtrlStream, WholeFrameBeforeOneThatWillNotOpen) {
    const std::string a = code_msg(1100);
    const std::string sealed = seal(a);
    ASSERT_FALSE(sealed.empty());
    std::string broken = sealed;
    broken.back() = static_cast<char>(broken.back() ^ 0x55); // its checks fail
    const std::string raw = sealed + broken;
    kiv_session::CtrlStream stream;
    memcpy(stream.tail(), raw.data(), raw.size());
    stream.added(static_cast<int>(raw.size()));
    char buf[KIV_CTRL_MSG_CAP];
    int len = stream.take(buf, sizeof buf, true);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len > 0 ? len : 0)), a);
    EXPECT_EQ(stream.n, static_cast<int>(broken.size()));
    EXPECT_EQ(stream.take(buf, sizeof buf, true), kiv_session::kCtrlTakeBadFrame);
}

// A frame without a message (white space only) is taken without text; the
// frame after it is judged at once, as the first of the stream would be,
// not only once more bytes arrive.
TEST(CtrlStream, FrameWithoutTextThenTheNext) {
    const std::string a = code_msg(1100);
    std::string broken = seal(a);
    broken.back() = static_cast<char>(broken.back() ^ 0x55);
    const std::string too_long = seal("<param>" + std::string(KIV_CTRL_MSG_CAP, 'x') + "</param>");
    struct Case {
        std::string after;
        int want; // the take's result
        std::string text;
    } cases[] = {
        {seal(a), static_cast<int>(a.size()), a},
        {broken, kiv_session::kCtrlTakeBadFrame, ""},
        {too_long, kiv_session::kCtrlTakeTooLong, ""},
    };
    for (const Case &c : cases) {
        const std::string raw = seal("\r\n") + c.after;
        kiv_session::CtrlStream stream;
        memcpy(stream.tail(), raw.data(), raw.size());
        stream.added(static_cast<int>(raw.size()));
        char buf[KIV_CTRL_MSG_CAP];
        int len = stream.take(buf, sizeof buf, true);
        EXPECT_EQ(len, c.want);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(len > 0 ? len : 0)), c.text);
    }
}

TEST(CtrlText, LoggedFormHidesCredentialsAndPasswords) {
    std::string msg = cgi_msg("/set.cgi?user=admin&pwd=s3cret&next=1", "Basic YWRtaW46c2VjcmV0");
    std::string shown = kiv_session::mask_ctrl_text(msg);
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("YWRtaW46c2VjcmV0"), std::string::npos) << shown;
    EXPECT_NE(shown.find("user=admin"), std::string::npos) << shown;
    EXPECT_NE(shown.find("next=1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<auth value=\"\""), std::string::npos) << shown;
    // An element whose name merely starts with "auth" keeps its values.
    EXPECT_NE(kiv_session::mask_ctrl_text("<author value=\"x\" />").find("\"x\""),
              std::string::npos);
}

TEST(CtrlText, ControlCharacters) {
    for (const char *bad : {"a\rb", "a\nb", "\tx", "x\x7f"})
        EXPECT_TRUE(kiv_session::has_control_char(bad)) << bad;
    EXPECT_FALSE(kiv_session::has_control_char("/cgi-bin/a.cgi?x=1&y=%0D%0A"));
}

// Relay mode in this process: no plugin is loaded, so every admin
// request fails in the plugin step, after the marker check.
TEST(AdminWithoutPlugin, MarkerCheckThenNoAnswer) {
    struct Case {
        std::string request;
        const char *line;
    } cases[] = {
        {admin_request("GETNAME"), "sendAdminCmd failed!!..."},
        {admin_request("GETNAME", 0x12, 0xEE), "Invlid amdin protocol format"},
        {admin_request("").substr(0, 9), "Invlid amdin protocol format"},
        {admin_request(std::string(1015, 'x')), "longer than 1024"},
    };
    for (const Case &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        char path[] = "/tmp/kiv_admin_diag_XXXXXX";
        int dfd = mkstemp(path);
        unlink(path);
        kiv_diag_fd = dfd;
        relayMode = 1;
        P2pConn s;
        p2p_conn_init(&s);
        s.relaySocket = sv[0];
        RelayViewer v{sv[1]};
        ASSERT_TRUE(v.send_frame(c.request));
        EXPECT_EQ(do_admin_protocol(nullptr, &s), -1);
        kiv_diag_fd = -1;
        relayMode = 0;
        std::string diag(4096, '\0');
        ssize_t n = pread(dfd, diag.data(), diag.size(), 0);
        diag.resize(n > 0 ? static_cast<size_t>(n) : 0);
        EXPECT_NE(diag.find(c.line), std::string::npos) << diag;
        // Nothing went back to the viewer.
        char b;
        EXPECT_EQ(recv(sv[1], &b, 1, MSG_DONTWAIT), -1);
        close(dfd);
        close(sv[0]);
        close(sv[1]);
    }
}

// A relay that stops reading or sending must not hold the session for
// ever: the loop bounds every wait on the relay connection.
TEST(RelayLoop, RelayConnectionGetsSocketTimeouts) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char path[] = "/tmp/kiv_loop_diag_XXXXXX";
    int dfd = mkstemp(path);
    unlink(path);
    kiv_diag_fd = dfd;
    relayMode = 1;
    P2pConn s;
    p2p_conn_init(&s);
    s.relaySocket = sv[0];
    RelayViewer v{sv[1]};
    // A message without code ends the loop as a time-out does.
    ASSERT_TRUE(v.send_frame(encode("<param><x value=\"1\" /></param>", 4)));
    EXPECT_EQ(communication2client(&s, nullptr, nullptr), 0);
    kiv_diag_fd = -1;
    relayMode = 0;
    for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval tv{};
        socklen_t len = sizeof tv;
        ASSERT_EQ(getsockopt(sv[0], SOL_SOCKET, opt, &tv, &len), 0);
        EXPECT_EQ(tv.tv_sec, relayTimeout) << opt;
    }
    close(dfd);
    close(sv[0]);
    close(sv[1]);
}

// Why a relay session's command loop ended, as its end line names it: a
// viewer that sent nothing within the relay's limit is silent, whatever
// the read that ran out calls it, and one that closed has closed.
TEST(RelayLoop, EndReasonOfASilentOrClosedViewer) {
    struct Case {
        const char *name;
        bool close_viewer;
        const char *reason;
    } cases[] = {
        {"silent", false, "silence limit"},
        {"closed", true, "viewer closed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kivtest::FakeClock clock;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        kiv_diag_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        relayMode = 1;
        P2pConn s;
        p2p_conn_init(&s);
        s.relaySocket = sv[0];
        if (c.close_viewer)
            shutdown(sv[1], SHUT_WR);
        kiv_session_tally_start(1);
        EXPECT_EQ(communication2client(&s, nullptr, nullptr), 0);
        close(kiv_diag_fd);
        kiv_diag_fd = -1;
        relayMode = 0;
        EXPECT_STREQ(kiv_end_reason_name(kivSessionTally.reason), c.reason);
        close(sv[0]);
        close(sv[1]);
    }
}

} // namespace
