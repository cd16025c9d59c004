// kivview's way to a camera, decision by decision: what it does with a GO,
// which outcomes send a new request, and which end the run with what
// status and line.
#include "viewer/reach_policy.h"

#include <gtest/gtest.h>

#include <string>

using namespace kivview;

namespace {

kivlab::CloudGo go(int gen, int natweight, int relaytype, int punchingtime = 2000) {
    kivlab::CloudGo g;
    g.gen = gen;
    g.natweight = natweight;
    g.relaytype = relaytype;
    g.punchingtime = punchingtime;
    return g;
}

TEST(ReachPolicy, EachGoLeadsToAPathANewRequestOrAnEnd) {
    struct Case {
        const char *name;
        kivlab::CloudGo go;
        Mode mode;
        ApproachResult met;
        bool last;
        Approach approach;
        Next next;
        int status;        // FAIL only
        const char *says;  // ASK_AGAIN and FAIL: the line
        const char *punch; // the summary's
    };
    const ApproachResult none{}, met{true, true}, heard{false, true};
    const Case cases[] = {
        {"punched", go(2, 0, 1), Mode::AUTO, met, false, Approach::PUNCH, Next::P2P, 0, "", "ok"},
        {"punch failed: the relay", go(2, 0, 1), Mode::AUTO, heard, false, Approach::PUNCH,
         Next::JOIN_RELAY, 0, "", "failed"},
        {"silent camera, relay allowed: the relay, not a new request", go(2, 0, 1), Mode::AUTO,
         none, false, Approach::PUNCH, Next::JOIN_RELAY, 0, "", "failed"},
        {"silent camera, relay forbidden", go(2, 0, 0), Mode::AUTO, none, false, Approach::PUNCH,
         Next::ASK_AGAIN, 0, "no punch came from the camera", "failed"},
        {"silent camera, relay forbidden, last request", go(2, 0, 0), Mode::AUTO, none, true,
         Approach::PUNCH, Next::FAIL, EXIT_NO_RELAY,
         "punching failed and the request forbids the relay", "failed"},
        {"camera heard, relay forbidden: no new request", go(2, 0, 0), Mode::AUTO, heard, false,
         Approach::PUNCH, Next::FAIL, EXIT_NO_RELAY,
         "punching failed and the request forbids the relay", "failed"},
        {"silent camera, --mode p2p", go(2, 0, 1), Mode::P2P, none, false, Approach::PUNCH,
         Next::ASK_AGAIN, 0, "no punch came from the camera", "failed"},
        {"silent camera, --mode p2p, last request", go(2, 0, 1), Mode::P2P, none, true,
         Approach::PUNCH, Next::FAIL, EXIT_NO_RELAY, "punching failed and --mode p2p forbids it",
         "failed"},
        {"sent to the relay", go(2, 7, 1), Mode::AUTO, none, false, Approach::NONE,
         Next::JOIN_RELAY, 0, "", "skipped"},
        {"sent to the relay, relay forbidden", go(2, 9, 0), Mode::AUTO, none, false, Approach::NONE,
         Next::FAIL, EXIT_NO_RELAY,
         "the cloud server sends this camera to the relay and the request forbids the relay",
         "skipped"},
        {"--mode relay: the camera's window unanswered", go(2, 0, 1), Mode::RELAY, none, false,
         Approach::LISTEN, Next::JOIN_RELAY, 0, "", "skipped"},
        {"--mode relay, relay forbidden", go(2, 0, 0), Mode::RELAY, none, false, Approach::NONE,
         Next::FAIL, EXIT_NO_RELAY, "--mode relay does not punch and the request forbids the relay",
         "skipped"},
        {"first generation answered", go(1, 0, 1), Mode::AUTO, met, false, Approach::WAIT_PEER,
         Next::P2P, 0, "", "ok"},
        {"first generation unanswered", go(1, 0, 1), Mode::AUTO, none, false, Approach::WAIT_PEER,
         Next::ASK_AGAIN, 0, "the camera did not answer the request", "skipped"},
        {"first generation unanswered, last request", go(1, 0, 1), Mode::AUTO, none, true,
         Approach::WAIT_PEER, Next::FAIL, EXIT_SESSION, "the camera did not answer the request",
         "skipped"},
        {"first generation direct, --mode relay", go(1, 0, 1), Mode::RELAY, met, false,
         Approach::WAIT_PEER, Next::FAIL, EXIT_RELAY,
         "the camera takes the direct path for this request; --mode relay cannot be met", "ok"},
        {"first generation sent to the relay", go(1, 7, 1), Mode::AUTO, met, false,
         Approach::WAIT_PEER, Next::JOIN_RELAY, 0, "", "skipped"},
        {"first generation sent to the relay, --mode p2p", go(1, 7, 1), Mode::P2P, met, false,
         Approach::WAIT_PEER, Next::FAIL, EXIT_NO_RELAY,
         "the cloud server sends this camera to the relay and --mode p2p forbids it", "skipped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Approach a = approach_for(c.go, c.mode);
        EXPECT_EQ(a, c.approach);
        EXPECT_EQ(punch_outcome(c.go, a, c.met), c.punch);
        Decision d = after_approach(c.go, c.mode, a, c.met, c.last);
        EXPECT_EQ(d.next, c.next);
        EXPECT_EQ(d.says, c.says);
        if (c.next == Next::FAIL) {
            EXPECT_EQ(d.status, c.status);
            EXPECT_EQ(d.path, "none");
        }
    }
}

TEST(ReachPolicy, TheRelayAndTheCloudServersAnswers) {
    struct Case {
        RelayJoinResult joined;
        bool last;
        Next next;
    };
    for (Case c :
         {Case{RELAY_JOINED, false, Next::RELAY}, Case{RELAY_JOINED, true, Next::RELAY},
          Case{RELAY_NO_CAMERA, false, Next::ASK_AGAIN}, Case{RELAY_NO_CAMERA, true, Next::FAIL},
          Case{RELAY_REFUSED, false, Next::FAIL}, Case{RELAY_UNREACHABLE, false, Next::FAIL}}) {
        SCOPED_TRACE(std::to_string(c.joined) + (c.last ? " last" : ""));
        Decision d = after_relay(c.joined, "relay 127.0.0.1:9 refused: ERR x", c.last);
        EXPECT_EQ(d.next, c.next);
        if (c.next == Next::ASK_AGAIN) {
            EXPECT_EQ(d.says, "the camera did not come to the relay");
        }
        if (c.next == Next::FAIL) {
            EXPECT_EQ(d.status, EXIT_RELAY);
            EXPECT_EQ(d.says, "relay 127.0.0.1:9 refused: ERR x");
            EXPECT_EQ(d.path, "relay"); // the path was chosen, and failed
        }
    }

    const std::pair<CloudAskResult, std::pair<int, const char *>> asks[] = {
        {CLOUD_UNKNOWN, {EXIT_CAMERA, "camera C: unknown to the cloud server"}},
        {CLOUD_OFFLINE, {EXIT_CAMERA, "camera C: offline"}},
        {CLOUD_NO_ANSWER, {EXIT_CAMERA, "camera C: why"}},
        {CLOUD_ERROR, {EXIT_SESSION, "camera C: why"}},
        {CLOUD_FULL, {EXIT_CAMERA, "camera C: too many viewers wait for it (why)"}},
    };
    for (auto [asked, want] : asks) {
        Decision d = after_ask(asked, "C", "why");
        EXPECT_EQ(d.next, Next::FAIL);
        EXPECT_EQ(d.status, want.first) << asked;
        EXPECT_EQ(d.says, want.second);
    }
}

TEST(ReachPolicy, WaitsAndTheCamerasWindow) {
    // All but the last request wait briefly for the camera to show itself.
    EXPECT_EQ(attempt_wait_ms(1, 30000), 5000);
    EXPECT_EQ(attempt_wait_ms(kAttempts - 1, 30000), 5000);
    EXPECT_EQ(attempt_wait_ms(kAttempts, 30000), 30000);
    EXPECT_EQ(attempt_wait_ms(1, 2000), 2000);
    // The camera falls back to its default for a window not above 0.
    EXPECT_EQ(camera_window_ms(go(2, 0, 1, 500)), 900);
    EXPECT_EQ(camera_window_ms(go(2, 0, 1, 0)), 2400);
    EXPECT_EQ(camera_window_ms(go(2, 0, 1, -5)), 2400);
}

} // namespace
