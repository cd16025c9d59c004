// A cloud server that never answers: three waits of 10 seconds, then the
// agent gives up with status 1.
#include "agent_fixture.h"

#include <chrono>

using namespace kivtest;

namespace {

using AgentSilence = AgentFixture;

// Receives each registration without replying, so that only the agent's own time-out can trigger
// the next one.
TEST_F(AgentSilence, ThreeUnansweredAttemptsEndWithStatusOne) {
    camera();
    AgentProcess agent(options({"CAM", cloud.ip(), "upg"}));
    std::vector<std::chrono::steady_clock::time_point> sent;
    for (int i = 0; i < 3; ++i) {
        // 12 seconds outlasts the agent's 10 second wait, with 2 to spare.
        auto reg = cloud.receive_code(1010, 12000);
        ASSERT_TRUE(reg) << "attempt " << i + 1 << "\n" << agent.err();
        sent.push_back(std::chrono::steady_clock::now());
    }
    auto status = agent.wait(12000);
    auto end = std::chrono::steady_clock::now();
    EXPECT_EQ(status, 1) << agent.err();
    using std::chrono::milliseconds;
    for (int i = 1; i < 3; ++i) {
        // The lower bound allows 200 ms of scheduling jitter between the two receipts.
        EXPECT_GE(sent[i] - sent[i - 1], milliseconds(9800));
        EXPECT_LE(sent[i] - sent[i - 1], milliseconds(11000));
    }
    // The third attempt must also wait its full time before the agent exits.
    EXPECT_GE(end - sent[2], milliseconds(9800));
    EXPECT_FALSE(contains(agent.err(), " stage 1\n")) << "silence is no answer";
    EXPECT_EQ(plugin_calls().find("setStatus 1"), std::string::npos);
}

} // namespace
