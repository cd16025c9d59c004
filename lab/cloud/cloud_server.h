// kivcloud, the lab's cloud rendezvous server.
//
// Towards cameras (UDP port 8765) it speaks the camera's cloud protocol:
// registrations, keep-alives, viewer requests (CODE_TRG / CODE_TRG_V2) and
// the first generation's CODE_TRG_ACK. Towards viewers it speaks a small
// text protocol of its own on two more UDP ports (cloud/viewer_protocol.h,
// lab/README.md).
#pragma once

#include <netinet/in.h>

#include <string>

namespace kivlab {

struct CloudOptions {
    in_addr listen{};
    std::string state_path; // "" keeps the state in memory
    int viewer_port = 8766; // and viewer_port + 1 for the mapping probe
    sockaddr_in relay{};    // the relay every request names
    int natweight = -1;     // -1: found from the viewer's probe
    int relaytype = 1;
    int punchingtime = 2000;
    int lost_after_ms = -1; // a request's bound; -1: trigger_bound_ms(punchingtime)
    std::string refuse;     // status answered to registrations; "" accepts ("000")
    int presence_s = 70;    // a camera unheard of for longer is offline
};

// Runs until SIGINT or SIGTERM (0) or a set-up failure (1), one line per
// event on standard error.
int run_cloud(const CloudOptions &opt);

} // namespace kivlab
