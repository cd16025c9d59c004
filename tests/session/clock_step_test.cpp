// The older relay viewer's first-message window on the production clock
// while the calendar clock is stepped under the session process: a step
// must neither close the window at once nor hold it open.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "calendar_step.h"
#include "common/globals.h"
#include "old_viewer.h"
#include "proto/p2p_conn.h"
#include "session/session_driver.h"
#include "session_process.h"

namespace {

using namespace old_viewer;

std::string start_msg() {
    return "<param><code value=\"1080\" /><media value=\"1\" /></param>";
}

TEST(SessionClockStep, FirstMessageWindowIgnoresCalendarSteps) {
    struct Case {
        const char *name;
        long long stepSec;
        int windowSec;
        int waitMs;   // real time between the step and the first message
        int exitCode; // 0: the start after the other message was taken
    } cases[] = {
        {"forward 120 s", 120, 10, 0, 0},
        // The window (1 s, whole seconds) has really passed.
        {"back one hour", -3600, 1, 2100, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kivtest::calendar_reset();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        SessionProcess s;
        ASSERT_EQ(session_start(&s,
                                [&] {
                                    close(sv[0]);
                                    relayMode = 1;
                                    kiv_session_timing_reset();
                                    kivSessionTiming.firstMessageWindowSec = c.windowSec;
                                    P2pConn conn;
                                    p2p_conn_init(&conn);
                                    p2p_conn_set_text(conn.reqfwver, sizeof conn.reqfwver,
                                                      "020900");
                                    conn.relaySocket = sv[1];
                                    int r = stage3(&conn, 0, sockaddr_in{});
                                    return r == 0 ? 0 : r == -1 ? 3 : 4;
                                }),
                  0);
        close(sv[1]);
        RelayViewer v{sv[0]};
        ASSERT_TRUE(session_wait_diag(s, " stage 3\n", 5000)) << session_diag(s);
        kivtest::calendar_step(c.stepSec);
        usleep(static_cast<useconds_t>(c.waitMs) * 1000);
        ASSERT_TRUE(v.send_frame(code_msg(1000)));
        ASSERT_TRUE(v.send_frame(start_msg()));
        EXPECT_EQ(session_wait(&s, 5000), c.exitCode) << session_diag(s);
        EXPECT_NE(session_diag(s).find("<1978>code=1000\n"), std::string::npos) << session_diag(s);
        close(sv[0]);
    }
    kivtest::calendar_reset();
}

} // namespace
