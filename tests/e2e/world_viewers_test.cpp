// Many viewers for one camera through the world: started together, one
// after another without waiting for the camera's next registration, and
// after the camera's router forgot its mappings. The camera takes one
// request per pass; every viewer must still be served, whole, without
// spending its requests on triggers the camera never gets.
#include "world_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;

struct Want {
    const char *version, *mode;
};

// kivview for camera 1 in the viewer's LAN, with its snapshot's body.
struct Fetched {
    ViewerRun run;
    std::string body;
};

Fetched fetch(const World &w, const Want &want, int index) {
    Fetched f;
    const std::string file = "/tmp/kivt-many-" + w.name + "-" + std::to_string(index);
    unlink(file.c_str());
    f.run.status = world(w.name,
                         "exec viewer kivview --cloud " + w.env("cloud_ip") + " --camera " +
                             w.env("camera_id") + " --timeout 20 --viewer-version " + want.version +
                             " --mode " + want.mode + " get -o " + file + " /snapshot.jpg",
                         &f.run.output);
    f.run.summary = summary_of(f.run.output);
    f.body = read_text(file);
    unlink(file.c_str());
    return f;
}

// The viewers started together.
std::vector<Fetched> fetch_together(const World &w, const std::vector<Want> &wants) {
    std::vector<Fetched> got(wants.size());
    std::vector<std::thread> viewers;
    for (size_t i = 0; i < wants.size(); ++i)
        viewers.emplace_back([&, i] { got[i] = fetch(w, wants[i], int(i)); });
    for (std::thread &t : viewers)
        t.join();
    return got;
}

void expect_served(const World &w, const std::vector<Fetched> &runs, const std::string &snapshot) {
    for (size_t i = 0; i < runs.size(); ++i) {
        const Fetched &f = runs[i];
        SCOPED_TRACE("viewer " + std::to_string(i));
        EXPECT_EQ(f.run.status, 0) << f.run.output << diagnostics(w);
        EXPECT_EQ(f.run.summary.count("bytes") ? f.run.summary.at("bytes") : "",
                  std::to_string(snapshot.size()))
            << f.run.output;
        EXPECT_TRUE(f.body == snapshot) << f.body.size() << " of " << snapshot.size() << " bytes";
    }
}

int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class ManyViewers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() == 0)
            world_ = new World("v", "--camera-nat eim --viewer-nat eim");
    }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        NEED_ROOT();
        ASSERT_TRUE(world_->up) << world_->output;
        ASSERT_TRUE(registered_beyond(*world_, 0, 20000)) << diagnostics(*world_);
        snapshot_ = served_snapshot(*world_);
        ASSERT_FALSE(snapshot_.empty());
    }
    static World *world_;
    std::string snapshot_;
};

World *ManyViewers::world_ = nullptr;

TEST_F(ManyViewers, FiveAtOnceAreAllServed) {
    const World &w = *world_;
    const int before = registrations(w);
    std::vector<Fetched> runs = fetch_together(w, std::vector<Want>(5, Want{"030000", "relay"}));
    expect_served(w, runs, snapshot_);
    int waited = 0;
    for (const Fetched &f : runs) {
        EXPECT_EQ(f.run.output.find("asking again"), std::string::npos) << f.run.output;
        waited += f.run.output.find("waiting for the camera") != std::string::npos;
    }
    // Only one was sent to the camera at once; each took its pass.
    EXPECT_GE(waited, 3);
    EXPECT_TRUE(registered_beyond(w, before + 4, 20000)) << diagnostics(w);
}

TEST_F(ManyViewers, OneAfterAnotherWithoutAskingAgain) {
    const World &w = *world_;
    // Each starts as soon as the one before is done, before the camera
    // registered again.
    const Want wants[] = {
        {"030000", "relay"}, {"030000", "p2p"}, {"020900", "relay"}, {"020900", "p2p"}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(std::string(wants[i].version) + " " + wants[i].mode);
        Fetched f = fetch(w, wants[i], 100 + i);
        expect_served(w, {f}, snapshot_);
        EXPECT_EQ(f.run.output.find("asking again"), std::string::npos) << f.run.output;
        EXPECT_LT(atol(f.run.summary["first_byte_ms"].c_str()), 6000) << f.run.output;
    }
}

// Last: the camera's router forgets every mapping, so the cloud server's
// endpoint for the camera is stale until the camera's next keep-alive.
TEST_F(ManyViewers, ServedWithinAKeepAlivePeriodOfARouterReset) {
    const World &w = *world_;
    // The camera's registration after its last request first: one made
    // after the reset would give the server a fresh endpoint.
    ASSERT_TRUE(registered_beyond(w, count_of(cloud_log(w), " sent, relayid"), 20000))
        << diagnostics(w);
    std::string out;
    ASSERT_EQ(world(w.name, "exec camera-router conntrack -F", &out), 0) << out;
    const int64_t t0 = now_us();
    std::vector<Fetched> runs =
        fetch_together(w, {Want{"030000", "relay"}, Want{"020900", "relay"}});
    expect_served(w, runs, snapshot_);
    // A keep-alive leaves after at most 20 s of silence; then each viewer
    // takes one pass.
    EXPECT_LT(now_us() - t0, 32'000'000) << diagnostics(w);
}

// Both routers endpoint-dependent, the uplinks lossy and slow: every
// viewer goes to the relay, one pass of the camera each.
TEST(ManyViewersImpaired, TenAtOnceThroughLossyEndpointDependentRouters) {
    NEED_ROOT();
    World w("i", "--camera-nat edm --viewer-nat edm --uplink-loss 2 --wan-delay 10");
    ASSERT_TRUE(w.up) << w.output;
    ASSERT_TRUE(registered_beyond(w, 0, 20000)) << diagnostics(w);
    const std::string snapshot = served_snapshot(w);
    ASSERT_FALSE(snapshot.empty());
    std::vector<Want> wants;
    for (int i = 0; i < 10; ++i)
        wants.push_back(i % 2 ? Want{"020900", "auto"} : Want{"030000", "auto"});
    std::vector<Fetched> runs = fetch_together(w, wants);
    expect_served(w, runs, snapshot);
    for (const Fetched &f : runs)
        EXPECT_EQ(summary_of(f.run.output)["path"], "relay") << f.run.output;
    EXPECT_EQ(count_of(cloud_log(w), "refused"), 0) << cloud_log(w);
}

} // namespace
