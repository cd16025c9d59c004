// kivview's get when the answer's frame pauses longer than the least wait
// between its pieces, as TCP's retransmission back-off makes it pause on a
// lossy path: within --timeout the answer is still taken whole; a pause
// beyond --timeout still ends the run. Real pauses of some seconds (the
// least wait is what it tests): label slow.
#include "scripted_tunnel.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {

TEST(KivviewStall, APauseInsideTheAnswerIsWaitedOutUpToTheTimeout) {
    const std::string body(20000, 'j');
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    struct Case {
        const char *name;
        const char *timeout_s;
        int pause_ms;
        int status;
        const char *says;
    } cases[] = {
        {"pause past the least wait, inside the timeout", "9", kViewerPieceWaitMs + 1500, 0,
         "bytes=20000"},
        {"pause past the least wait and the timeout", "1", kViewerPieceWaitMs + 1500, 6,
         "payload stalled after"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_tunnel::Run r = scripted_tunnel::kivview_get(
            {"--timeout", c.timeout_s}, "/big.jpg",
            [&](int fd, const ViewerFrame &f) {
                // The header, then silence before the payload: the queue
                // stays empty, as behind a lost segment. Nothing comes from
                // kivview meanwhile but its close when it gives up.
                std::string head =
                    viewer_header(VIEWER_HTTP, VIEWER_NA, f.session_id, answer.size());
                send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, c.pause_ms) == 0)
                    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            },
            30000);
        ASSERT_EQ(r.waited, 1) << r.err;
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.size(), c.status == 0 ? body.size() : 0u);
    }
}

} // namespace
