// What one session did, gathered while it runs and said in one line when
// it ends, so that an operator tells a served viewer from a failed one
// without reading the whole session's diagnostics. A session process
// serves one session, so the tally is process-wide.
#pragma once

#include <stdint.h>

#include "proto/p2p_conn.h"

#ifdef __cplusplus
extern "C" {
#endif

// Why a session ended. The first cause named wins: a failure deeper down
// (the local server gone) must not be overwritten by the viewer's close
// that follows it.
enum KivEndReason {
    KIV_END_UNSET = 0,
    KIV_END_VIEWER_CLOSED, // the viewer (or the relay on its behalf) closed in order
    KIV_END_SILENCE,       // nothing from the viewer within the silence limit
    KIV_END_RELAY_GONE,    // relay unreachable, or its connection failed
    KIV_END_LOCAL_ERROR,   // the camera's own HTTP/RTSP server failed the session
    KIV_END_REFUSED,       // the viewer's opening was not acceptable (version, start message)
    KIV_END_SETUP_FAILED,  // the camera could not set the session up (interface, transport, accept)
};

typedef struct KivSessionTally {
    int64_t startUs;  // kiv_now_us() when the session began
    int newer;        // 1: data tunnel (030000+); 0: command channel; -1: not known yet
    int relay;        // 1: through the relay; 0: peer-to-peer
    long units;       // frames (data tunnel) or requests (command channel) from the viewer
    uint64_t bytesIn; // from the viewer
    uint64_t bytesOut;
    int reason;       // enum KivEndReason
} KivSessionTally;

extern KivSessionTally kivSessionTally;

// Starts the tally over for a session beginning now.
void kiv_session_tally_start(int relay);

// Names the cause of the end unless one was named already.
void kiv_session_end_because(int reason);

// Adds what the kernel counted on a TCP connection to the viewer (or the
// relay), to be called before the camera's own FIN (that one would be
// counted as a byte); active tells that the camera opened it. Other descriptors add nothing.
void kiv_session_tally_socket(int fd, int active);

// Names the cause from what fd (the viewer's connection, or the relay's
// when relay is set) shows at the end: an orderly close is the viewer's
// doing, a failed connection through the relay is the relay's. A
// connection still open names nothing.
void kiv_session_end_by_socket(int fd, int relay);

// "viewer closed", "silence limit", ...; "unknown" for an unset reason.
const char *kiv_end_reason_name(int reason);

// Formats the end line (no line end) for the session's record as of
// now_us into buf; its length.
int kiv_session_end_format(const P2pConn *session, int64_t now_us, char *buf, int cap);

// Writes the end line as a diagnostic.
void kiv_session_end_report(const P2pConn *session);

#ifdef __cplusplus
}
#endif
