// One framed payload from the relay connection: its header, then exactly
// the length the header names. The command loop, the admin command and
// the older viewer's first message all read the relay this way.
#pragma once

#include "proto/p2p_conn.h"

namespace kiv_session {

// What the diagnostics of one caller say: each names the function it
// leaves and carries the number that caller has always printed.
struct RelayFrameSite {
    const char *exit_of; // "exit <exit_of>" ends every line
    const char *what;    // "relay message", "relay admin request"
    const char *longer;  // "is longer than", "exceeds"
    int broken_no;       // header not read to its end
    int wrong_no;        // header without a length, or a length of 0
    int short_no;        // payload not read whole in time
    // Set on a failure that leaves the stream off a frame boundary; null
    // where the caller ends the session on any failure anyway.
    bool *broken;
};

// Reads one frame's payload from session->relaySocket into buf (at most
// cap bytes). Returns its length (> 0), or -1 after a diagnostic.
int relay_frame_read(P2pConn *session, void *buf, int cap, const RelayFrameSite &site);

} // namespace kiv_session
