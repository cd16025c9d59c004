// How kivview reaches a camera through the cloud server: what it does with
// each GO, when a request that the camera shows no sign of having had is
// asked again, and which failure ends the run. Pure: the caller does the
// waiting and the network, and reports what came of it.
#pragma once

#include "cloud/viewer_protocol.h"
#include "viewer/kivview.h"
#include "viewer/rendezvous_client.h"

#include <string>

namespace kivview {

// How often a viewer asks for a camera that does not show itself.
constexpr int kAttempts = 3;

// How long attempt (1 to kAttempts) waits for the camera to show itself:
// all but the last far shorter than the limit of a wait, yet far longer
// than a camera on any link we meet takes to answer, join the relay or
// punch back.
int attempt_wait_ms(int attempt, int timeout_ms);

// The camera's punching window as it runs it, from the GO on: its opening,
// then punchingtime (the camera's default when the request's is not above
// 0); a little more, so that its decision is made before the session
// starts.
int camera_window_ms(const kivlab::CloudGo &go);

// What the viewer does on a GO.
enum class Approach {
    WAIT_PEER, // first generation: the server passes the camera's answer on
    PUNCH,     // play the viewer's side of the punching exchange
    LISTEN,    // sit out the camera's window unanswered: it then goes to the relay
    NONE,      // nothing before the relay (or before failing)
};

Approach approach_for(const kivlab::CloudGo &go, Mode mode);

// What came of the approach.
struct ApproachResult {
    bool met = false;   // WAIT_PEER: the camera answered; PUNCH: the exchange completed
    bool heard = false; // PUNCH: any punch of this request came from the camera
};

enum class Next {
    ASK_AGAIN,  // send a new WANT
    P2P,        // serve over the punched path
    JOIN_RELAY, // go to the relay
    RELAY,      // serve over the relay
    FAIL,       // end the run
};

struct Decision {
    Next next = Next::FAIL;
    int status = EXIT_SESSION; // FAIL: the exit status
    std::string says;          // ASK_AGAIN and FAIL: what happened
    std::string path = "none"; // FAIL: the summary's path
};

// The summary's punch: ok, failed or skipped.
std::string punch_outcome(const kivlab::CloudGo &go, Approach approach,
                          const ApproachResult &result);

// A cloud_ask that brought no GO.
Decision after_ask(CloudAskResult asked, const std::string &camera, const std::string &why);

Decision after_approach(const kivlab::CloudGo &go, Mode mode, Approach approach,
                        const ApproachResult &result, bool last);

// JOIN_RELAY's outcome; why is relay_join's.
Decision after_relay(RelayJoinResult joined, const std::string &why, bool last);

} // namespace kivview
