// One viewer session from its first byte to its end, in the session
// process. The viewer's version picks the protocol generation:
//   030000 and later: a data tunnel only. Peer-to-peer over a tunnel
//     interface and the kernel's TCP on port 65432; through the relay on
//     the relay connection itself.
//   older: a control connection (over the TCP-over-UDP transport on port
//     65432, or framed on the relay connection) whose first message, code
//     1080, names a media type; media 4 starts the command loop.
// relayMode (common/globals.h) selects the mode.
#pragma once

#include <netinet/in.h>
#include <time.h>

#include "proto/p2p_conn.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KIV_SESSION_PORT = 65432,
    KIV_VERSION_TUNNEL = 30000, // parseInt("030000"): first version with the data tunnel
    KIV_MSG_BUF_SIZE = 8192,    // one control message and its terminator
    KIV_TUN_IF_NAME_CAP = 16,
};

// Name of the session's tunnel interface; empty when there is none.
extern char tunIfName[KIV_TUN_IF_NAME_CAP];

// The version number of a viewer's version string: the text after the
// first '#' when there is one, else the whole text; its first six
// characters read as three two-digit decimal pairs AA BB CC, giving
// AA*10000 + BB*100 + CC (a pair that is not a number counts 0). -1 for a
// null text or one shorter than 6 characters (measured before the '#').
int parseInt(const char *text);

// Serves the session. unused is never read (callers pass 0); peer is the
// viewer's UDP endpoint (network order), not read in relay mode. 0 when
// the session was served; -1 for an illegal version, a failed set-up or
// no start message.
int stage3(P2pConn *session, int unused, struct sockaddr_in peer);

// The clock of the first-message window, for tests (default: the
// monotonic clock in seconds).
typedef struct KivSessionTiming {
    time_t (*now)(void);
    int firstMessageWindowSec; // 10
    int acceptChecks;          // 16 readiness checks on the tunnel interface
    int acceptPauseMs;         // 1000 between them
} KivSessionTiming;

extern KivSessionTiming kivSessionTiming;

void kiv_session_timing_reset(void);

#ifdef __cplusplus
}
#endif
