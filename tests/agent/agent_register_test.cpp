// The cloud server's answers to a registration, as the agent process sees them.
#include "agent_fixture.h"

#include <chrono>

using kivlab::Datagram;
using namespace kivtest;

namespace {

using AgentRegister = AgentFixture;

// Milliseconds. Kept below the agent's 10 second wait for an answer, so a second registration
// arriving within it shows that the answer caused the retry, not a time-out.
constexpr int kWait = 5000;

// Moves on one character after each match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int count(const std::string &hay, const std::string &needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// A 502 must lead to one retry with identical text, and the 000 that follows must end the run with
// status 0.
TEST_F(AgentRegister, AcceptedOnTheSecondAttempt) {
    camera();
    AgentProcess agent(options({"CAM", cloud.ip(), "upg"}));
    auto first = cloud.receive_code(1010, kWait);
    ASSERT_TRUE(first) << agent.err();
    cloud.send(first->from, "<param><status value=\"502\" /></param>");
    // The clock starts after the answer has gone out, so the agent may already be in its pause;
    // the limit of 180 ms leaves 20 ms for that.
    auto t0 = std::chrono::steady_clock::now();
    auto second = cloud.receive_code(1010, kWait);
    ASSERT_TRUE(second) << agent.err();
    auto pause = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(pause, std::chrono::milliseconds(180)); // the 200 ms pause
    EXPECT_EQ(second->text, first->text);             // the same message again
    cloud.answer_status(*second, "000");
    EXPECT_EQ(agent.wait(kWait), 0);
    std::string err = agent.err();
    EXPECT_EQ(count(err, "<456>Sending register packet\n"), 2) << err;
    EXPECT_EQ(count(err, " stage 1\n"), 1) << err;
    EXPECT_TRUE(contains(err, "<329>status=502\n")) << err;
    // A missing text gives npos, the largest value, so this comparison alone would pass without "
    // stage 1"; the count above rules that out.
    EXPECT_LT(err.find("<329>status=502\n"), err.find(" stage 1\n"));
    EXPECT_TRUE(contains(err, "<504>")) << err;
}

// A well-formed answer lacking a status element must cause a retry, and must not be logged as an
// empty status.
TEST_F(AgentRegister, AnswerWithoutStatusIsNotAccepted) {
    camera();
    AgentProcess agent(options({"CAM", cloud.ip(), "upg"}));
    auto first = cloud.receive_code(1010, kWait);
    ASSERT_TRUE(first);
    cloud.send(first->from, "<param><code value=\"1010\" /></param>");
    auto second = cloud.receive_code(1010, kWait);
    ASSERT_TRUE(second) << agent.err();
    cloud.answer_status(*second, "000");
    EXPECT_EQ(agent.wait(kWait), 0);
    EXPECT_FALSE(contains(agent.err(), "status=\n"));
}

// A datagram of zero bytes must count as a failed answer, not as silence: the retry comes after
// the short pause, well before the 10 second wait would end.
TEST_F(AgentRegister, EmptyDatagramIsAnAnswerThatFails) {
    camera();
    AgentProcess agent(options({"CAM", cloud.ip(), "upg"}));
    auto first = cloud.receive_code(1010, kWait);
    ASSERT_TRUE(first);
    auto t0 = std::chrono::steady_clock::now();
    cloud.send_raw(first->from, "", 0);
    auto second = cloud.receive_code(1010, kWait);
    ASSERT_TRUE(second) << agent.err();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(180));
    cloud.answer_status(*second, "000");
    EXPECT_EQ(agent.wait(kWait), 0);
    EXPECT_EQ(count(agent.err(), " stage 1\n"), 1) << agent.err();
}

// The answer is sent with encoding switched off. Exactly one register packet shows it was accepted
// at once, since a misread answer would have led to another attempt.
TEST_F(AgentRegister, PlainAnswerIsUnderstood) {
    camera();
    AgentProcess agent(options({"CAM", cloud.ip(), "upg"}));
    auto reg = cloud.receive_code(1010, kWait);
    ASSERT_TRUE(reg);
    cloud.answer_status(*reg, "000", /*encode=*/false);
    EXPECT_EQ(agent.wait(kWait), 0) << agent.err();
    EXPECT_EQ(count(agent.err(), "<456>Sending register packet\n"), 1);
}

TEST_F(AgentRegister, RefusedForGoodStopsRegisteringButStaysAlive) {
    camera();
    AgentProcess agent(options({"CAM", cloud.ip()}));
    auto reg = cloud.receive_code(1010, kWait);
    ASSERT_TRUE(reg);
    cloud.answer_status(*reg, "501");
    // 1500 ms is over seven times the 200 ms retry pause, so a retry after the 501 would show up
    // here.
    EXPECT_FALSE(cloud.receive(1500)) << "no further datagram after 501";
    EXPECT_TRUE(agent.running());
    EXPECT_TRUE(contains(agent.err(), "<329>status=501\n")) << agent.err();
    EXPECT_FALSE(contains(plugin_calls(), "setStatus 1")) << plugin_calls();
}

// The stranger shares the cloud's port, so only a check of the sender's address can reject it. The
// agent must then go on waiting, because the real 404 sent afterwards still has to be taken as the
// answer.
TEST_F(AgentRegister, AnswerFromAForeignAddressIsIgnored) {
    camera();
    kivlab::UdpPeer stranger(kivlab::kCloudPort); // same port, another address
    ASSERT_TRUE(stranger.ok());
    AgentProcess agent(options({"CAM", cloud.ip(), "upg"}));
    auto first = cloud.receive_code(1010, kWait);
    ASSERT_TRUE(first);
    // Were the stranger's "000" taken, the run would end after one attempt.
    stranger.send(first->from, "<param><status value=\"000\" /></param>");
    // Gives the agent time to act on the forged acceptance; without this delay, running() could be
    // true merely because the datagram had not been read yet.
    usleep(200000);
    EXPECT_TRUE(agent.running());
    cloud.send(first->from, "<param><status value=\"404\" /></param>");
    auto second = cloud.receive_code(1010, kWait);
    ASSERT_TRUE(second) << agent.err();
    cloud.answer_status(*second, "000");
    EXPECT_EQ(agent.wait(kWait), 0);
    std::string err = agent.err();
    EXPECT_TRUE(contains(err, "ignored a datagram from " + stranger.ip() +
                                  ":8765, not the cloud "
                                  "server\n"))
        << err;
    EXPECT_EQ(count(err, "<329>status="), 2) << err; // 404 and 000, never the stranger's
}

} // namespace
