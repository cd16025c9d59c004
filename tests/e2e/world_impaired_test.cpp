// The four session kinds through a world whose uplinks are not clean: the
// camera's uplink losing datagrams, or both uplinks slow. Each path must
// still bring the camera's snapshot across whole.
#include "world_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using namespace e2e;

#define NEED_ROOT()                                                                                \
    if (geteuid() != 0)                                                                            \
    GTEST_SKIP() << "needs root for network namespaces"

const std::string kBuild = KIV_BINARY_DIR;

// shared with world_sessions_test.cpp
std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string cloud_log(const World &w) {
    return read_text(kBuild + "/world/" + w.name + "/cloud.log");
}

int registrations(const World &w) {
    std::string log = cloud_log(w);
    int n = 0;
    for (size_t at = 0; (at = log.find("registered KIVWORLD1 from", at)) != std::string::npos; ++at)
        ++n;
    return n;
}

bool registered_beyond(const World &w, int count, int timeout_ms) {
    for (int64_t end = now_us() + int64_t(timeout_ms) * 1000; now_us() < end; usleep(100000))
        if (registrations(w) > count)
            return true;
    return false;
}

std::string served_snapshot(const World &w) {
    return read_text("/run/kiv-world/" + w.name + "/cam1/web/www/snapshot.jpg");
}

struct ViewerRun {
    int status = -1;
    std::string output;
    std::map<std::string, std::string> summary;
};

std::map<std::string, std::string> summary_of(const std::string &out) {
    std::map<std::string, std::string> m;
    size_t at = out.rfind("kivview: path=");
    if (at == std::string::npos)
        return m;
    std::istringstream line(out.substr(at + 9, out.find('\n', at) - at - 9));
    for (std::string word; line >> word;)
        if (size_t eq = word.find('='); eq != std::string::npos)
            m[word.substr(0, eq)] = word.substr(eq + 1);
    return m;
}

ViewerRun fetch_snapshot(const World &w, const char *version, const char *mode, std::string *body) {
    std::string file = "/tmp/kivt-snap-" + w.name + "-" + version + "-" + mode;
    unlink(file.c_str());
    ViewerRun r;
    r.status = world(w.name,
                     std::string("exec viewer kivview --cloud 10.89.0.10 --camera KIVWORLD1") +
                         " --timeout 20 --version " + version + " --mode " + mode + " get -o " +
                         file + " /snapshot.jpg",
                     &r.output);
    r.summary = summary_of(r.output);
    *body = read_text(file);
    unlink(file.c_str());
    return r;
}

std::string diagnostics(const World &w) {
    std::string status;
    world(w.name, "status", &status);
    return "\n" + status + "cloud log:\n" + cloud_log(w);
}
// end of what is shared with world_sessions_test.cpp

struct Impairment {
    const char *args, *tag;
};

class ImpairedUplinks : public ::testing::TestWithParam<Impairment> {};

TEST_P(ImpairedUplinks, FourPathsStillComplete) {
    NEED_ROOT();
    World w(GetParam().tag, GetParam().args);
    ASSERT_TRUE(w.up) << w.output;
    const std::string snapshot = served_snapshot(w);
    ASSERT_FALSE(snapshot.empty());
    struct Case {
        const char *version, *mode, *path, *punch;
    } cases[] = {{"030000", "p2p", "p2p", "ok"},
                 {"030000", "relay", "relay", "skipped"},
                 {"020900", "p2p", "p2p", "ok"},
                 {"020900", "relay", "relay", "skipped"}};
    int seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.mode);
        ASSERT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
        seen = registrations(w);
        std::string body;
        ViewerRun r = fetch_snapshot(w, c.version, c.mode, &body);
        EXPECT_EQ(r.status, 0) << r.output << diagnostics(w);
        EXPECT_EQ(r.summary["path"], c.path) << r.output;
        EXPECT_EQ(r.summary["punch"], c.punch) << r.output;
        EXPECT_EQ(r.summary["bytes"], std::to_string(snapshot.size())) << r.output;
        EXPECT_TRUE(body == snapshot) << body.size() << " of " << snapshot.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(World, ImpairedUplinks,
                         ::testing::Values(Impairment{"--uplink-loss 2", "l"},
                                           Impairment{"--wan-delay 25", "d"}),
                         [](const auto &i) {
                             return std::string(i.param.tag[0] == 'l' ? "camera_uplink_loss2"
                                                                      : "wan_delay25");
                         });

} // namespace
