// UDP hole punching towards a second-generation viewer, and the clock
// that every rendezvous wait goes through (registration, the rendezvous
// stage's keep-alives and deadline, the punching window, the LAN port check).
#pragma once

#include "proto/param.h"

#include <netinet/in.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every wait and every reading of the time in the rendezvous library goes
// through these, so tests can run a faster or scripted clock.
struct RendezvousClock {
    void (*now)(struct timeval *tv); // monotonic, microsecond resolution
    void (*sleep_ms)(int ms);
    // Readiness wait on one socket: >0 readable, 0 time-out, <0 error.
    int (*wait_readable)(int fd, int timeout_ms);
};
extern struct RendezvousClock rendezvous_clock;

// Puts the system clock back into rendezvous_clock.
void rendezvous_clock_reset(void);

// The parts of a viewer request that punching reads; reqip, reqport and
// samelan follow the viewer when its datagrams come from elsewhere.
struct PunchRequest {
    char relayid[256];
    char reqip[20];
    char reqport[6];
    char samelan[2];
    int punchingtime; // window in milliseconds
    int relaytype;    // 0: the request forbids the relay fallback
    // The cloud server, whose datagrams are read like the viewer's: a
    // stray one from it still ends the attempt.
    struct sockaddr_in server;
    // Out: datagrams from any third host that were read and skipped. A
    // CODE_PUNCH_V2 with our relayid is the viewer from a new address and
    // is not counted here.
    int skipped;
};

enum PunchResult {
    PUNCH_PUNCHED = 0,   // direct path open; relayMode stays 0
    PUNCH_RELAY = 1,     // punching failed; relayMode set to 1
    PUNCH_ABANDONED = 2, // an unexpected datagram ended the attempt
    PUNCH_NO_RELAY = 3,  // punching failed and the request forbids the relay
};

// Runs the CODE_PUNCH_V2 exchange on sock for req->punchingtime ms, using
// table as work space. For PUNCH_ABANDONED and PUNCH_NO_RELAY the caller
// starts no session for this request and goes on with its main loop.
enum PunchResult punch_hole(int sock, struct PunchRequest *req, struct ParamTable *table);

#ifdef __cplusplus
}
#endif
