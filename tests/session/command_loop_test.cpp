// Control messages as the command loop reads them: where a second message
// starts, messages of different shifts in one run of bytes, what is logged
// of a message with credentials, and admin requests in a process without a
// plugin loader.
#include "common/diag.h"
#include "common/globals.h"
#include "session/admin_protocol.h"
#include "session/command_loop.h"
#include "session/session_io.h"

#include "old_viewer.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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

// Relay mode in this process: no plugin loader is linked, so every admin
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

} // namespace
