#include "viewer/reach_policy.h"

#include "rendezvous/stage2.h"

#include <algorithm>

namespace kivview {

namespace {

constexpr int kCameraShowsMs = 5000;

// The camera's two low-TTL probes, 50 ms apart, before its window opens.
constexpr int kCameraOpeningMs = 100;
constexpr int kDecisionMarginMs = 300;

bool relay_allowed(const kivlab::CloudGo &go, Mode mode) {
    return go.relaytype != 0 && mode != Mode::P2P;
}

bool sent_to_relay(const kivlab::CloudGo &go) {
    return go.natweight >= STAGE2_RELAY_NATWEIGHT;
}

Decision fail(int status, std::string says) {
    Decision d;
    d.status = status;
    d.says = std::move(says);
    return d;
}

Decision again(std::string says) {
    Decision d;
    d.next = Next::ASK_AGAIN;
    d.says = std::move(says);
    return d;
}

Decision go_on(Next next) {
    Decision d;
    d.next = next;
    return d;
}

} // namespace

int attempt_wait_ms(int attempt, int timeout_ms) {
    return attempt == kAttempts ? timeout_ms : std::min(timeout_ms, kCameraShowsMs);
}

int camera_window_ms(const kivlab::CloudGo &go) {
    return (go.punchingtime > 0 ? go.punchingtime : STAGE2_DEFAULT_PUNCHING_MS) + kCameraOpeningMs +
           kDecisionMarginMs;
}

Approach approach_for(const kivlab::CloudGo &go, Mode mode) {
    if (go.gen == 1)
        return Approach::WAIT_PEER;
    if (sent_to_relay(go) || mode == Mode::RELAY)
        return relay_allowed(go, mode) && !sent_to_relay(go) ? Approach::LISTEN : Approach::NONE;
    return Approach::PUNCH;
}

std::string punch_outcome(const kivlab::CloudGo &go, Approach approach,
                          const ApproachResult &result) {
    // A first-generation camera opens its side with one punch and then
    // takes the path the weight names.
    if (approach == Approach::WAIT_PEER)
        return result.met && !sent_to_relay(go) ? "ok" : "skipped";
    if (approach == Approach::PUNCH)
        return result.met ? "ok" : "failed";
    return "skipped";
}

Decision after_ask(CloudAskResult asked, const std::string &camera, const std::string &why) {
    return fail(asked == CLOUD_ERROR ? EXIT_SESSION : EXIT_CAMERA,
                "camera " + camera + ": " +
                    (asked == CLOUD_UNKNOWN   ? "unknown to the cloud server"
                     : asked == CLOUD_OFFLINE ? "offline"
                     : asked == CLOUD_FULL    ? "too many viewers wait for it (" + why + ")"
                                              : why));
}

Decision after_approach(const kivlab::CloudGo &go, Mode mode, Approach approach,
                        const ApproachResult &result, bool last) {
    const bool p2p = punch_outcome(go, approach, result) == "ok";
    if (approach == Approach::WAIT_PEER && !result.met)
        return last ? fail(EXIT_SESSION, "the camera did not answer the request")
                    : again("the camera did not answer the request");
    if (approach == Approach::WAIT_PEER && p2p && mode == Mode::RELAY)
        return fail(EXIT_RELAY, "the camera takes the direct path for this request; "
                                "--mode relay cannot be met");
    // Not a word from the camera, and no relay to fall back to: the
    // request may never have reached it.
    if (approach == Approach::PUNCH && !p2p && !result.heard && !relay_allowed(go, mode) && !last)
        return again("no punch came from the camera");
    if (p2p)
        return go_on(Next::P2P);
    if (!relay_allowed(go, mode))
        return fail(
            EXIT_NO_RELAY,
            std::string(sent_to_relay(go) ? "the cloud server sends this camera to the relay"
                        : approach == Approach::PUNCH ? "punching failed"
                                                      : "--mode relay does not punch") +
                " and " +
                (go.relaytype == 0 ? "the request forbids the relay" : "--mode p2p forbids it"));
    return go_on(Next::JOIN_RELAY);
}

Decision after_relay(RelayJoinResult joined, const std::string &why, bool last) {
    if (joined == RELAY_JOINED)
        return go_on(Next::RELAY);
    if (joined == RELAY_NO_CAMERA && !last)
        return again("the camera did not come to the relay");
    Decision d = fail(EXIT_RELAY, why);
    d.path = "relay";
    return d;
}

} // namespace kivview
