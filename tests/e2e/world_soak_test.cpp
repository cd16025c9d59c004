// Many viewers against one agent in a lossy, slow world, one after another
// and then together, over the four paths (tools/soak at a size CI can
// afford): every one served with the snapshot lighttpd serves, and the
// agent's main process and the camera's host left as they were, no
// descriptor, child, session, forwarder, tunnel interface or shared-memory
// segment more.
#include "world_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using namespace e2e;

std::string run(const std::string &cmd, int *status) {
    std::string text;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return text;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        text.append(buf, n);
    int s = pclose(p);
    *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return text;
}

TEST(Soak, SixtyOneAfterAnotherAndTenAtOnceLeaveNothingBehind) {
    NEED_ROOT();
    const std::string env = "KIV_WORLD_BUILD=" + shell_quote(KIV_BINARY_DIR) +
                            " KIV_WORLD_NAME=ksoak" + std::to_string(getpid());
#if defined(__SANITIZE_ADDRESS__)
    // ASan's quarantine holds freed memory back: the agent's RSS climbs by
    // design. Everything else must still be flat.
    const std::string slack = " --rss-slack any";
#else
    const std::string slack;
#endif
    int status = -1;
    const std::string out =
        run(env + " " + shell_quote(std::string(KIV_SOURCE_DIR) + "/tools/soak") + slack + " 60 10",
            &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("soak: 74 of 74 served"), std::string::npos) << out;
    EXPECT_NE(out.find("agent and camera flat"), std::string::npos) << out;
}

} // namespace
