// kivview's get against the test's own camera on a stream tunnel: the
// camera's one answer frame is all of the answer, so a body short of its
// Content-Length is reported as soon as that frame is in, while the camera
// keeps the tunnel open.
#include "scripted_tunnel.h"

#include <gtest/gtest.h>

namespace {

TEST(KivviewAnswer, TheOneFrameIsTheWholeAnswer) {
    struct Case {
        const char *name;
        std::string answer; // what the camera's server sent, whole, in one frame
        int status;
        const char *says;
        const char *out;
    } cases[] = {
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", 6,
         "answer cut short: 10 of 1000 body bytes", ""},
        {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 0, "bytes=10",
         "0123456789"},
        {"without a length", "HTTP/1.0 200 OK\r\n\r\nabc", 0, "bytes=3", "abc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Well inside the timeout: the old wait for a further frame ran it out.
        scripted_tunnel::Run r = scripted_tunnel::kivview_get(
            {"--timeout", "30"}, "/x.html",
            [&](int fd, const ViewerFrame &f) {
                viewer_send_frame(fd, VIEWER_HTTP, VIEWER_NA, f.session_id, c.answer);
            },
            10000);
        ASSERT_EQ(r.waited, 1) << "still waiting after " << r.took_ms << " ms\n" << r.err;
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.request.rfind("GET /x.html HTTP/1.1\r\n", 0), 0u) << r.request;
    }
}

} // namespace
