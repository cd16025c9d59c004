// The rendezvous stage ("stage 2"): the registered agent waits on its
// registration socket for the cloud server, keeps itself present, answers
// other agents' port announcements and takes one viewer request, which it
// answers or punches for and hands to a session process of its own.
//
// The stage is an input handler per datagram (stage2_input) and a
// bookkeeping step (stage2_tick) that is handed the time and returns the
// next deadline; stage2() drives both with one readiness wait.
#pragma once

#include "proto/p2p_conn.h"
#include "proto/param.h"

#include <netinet/in.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    STAGE2_SILENCE_MS = 20000,      // server silence that calls for a keep-alive
    STAGE2_MAX_PUNCHING_MS = 30000, // longest punching window a request may ask for
    STAGE2_DEFAULT_PUNCHING_MS = 2000,
    STAGE2_MAX_DELAY_MS = 10000, // longest snapshot delay a request may ask for
    STAGE2_RELAY_NATWEIGHT = 7,  // natweight from which the session goes through the relay
};

// One viewer connection request (CODE_TRG or CODE_TRG_V2), each text with
// the capacity the stage reads it with.
struct ViewerRequest {
    int code;
    char devip[20];
    char devport[6];
    char reqip[20];
    char reqport[6];
    char connip[20];
    char connport[6];
    char samelan[2];
    char relayip[64];
    char relaydevport[8];
    char relayreqport[8];
    char relayid[256];
    int natweight;
    char reqfwver[64];
    int delay;               // milliseconds, clamped
    struct sockaddr_in from; // the server that forwarded it
};

// The state of one rendezvous pass.
struct Stage2 {
    int sock;                  // the registration socket (reg_sock)
    struct sockaddr_in server; // kaip, port 8765: keep-alives and requests
    long long last_heard_ms;   // last keep-alive sent or datagram from the server
    char netType[2];           // kept from the last request that got as far
    int relaytype;             // 0 forbids the relay fallback
    int punchingtime;          // window in milliseconds
    struct ParamTable *table;  // work space for every datagram of the pass
    struct ViewerRequest req;  // valid once stage2_input returned 1
};

// Starts a pass on sock at now_ms (rendezvous_clock milliseconds).
void stage2_begin(struct Stage2 *st, int sock, struct ParamTable *table, long long now_ms);

// Bookkeeping: performs the presence step (deadline check, keep-alive)
// once STAGE2_SILENCE_MS have passed since the last keep-alive or server
// datagram. Returns the time of the next keep-alive.
long long stage2_tick(struct Stage2 *st, long long now_ms);

// Handles one received datagram (len bytes in buf, which has room for a
// terminator and is altered). Returns 1 when st->req holds a complete,
// usable viewer request whose settings have been applied (JPEG_delay,
// relaytype, punchingtime, relayMode); 0 when the wait goes on.
int stage2_input(struct Stage2 *st, char *buf, int len, const struct sockaddr_in *from,
                 long long now_ms);

// The whole stage on sock (which must be reg_sock). Returns 0 once a
// request was handed to a session process, or was dropped after datagrams
// had been exchanged for it, in both cases with sock closed; -1 when the
// work table cannot be allocated (sock left open). On a hand-over *peer
// receives the session's peer address.
int stage2(int sock, struct sockaddr_in *peer);

// Answers a CODE_ANN from sender naming announced_port: when it is our own
// port (16-bit comparison) a plain collision answer goes back and the
// result is -1; otherwise 0.
int process_ann(int sock, const struct sockaddr_in *sender, unsigned own_port,
                unsigned announced_port);

// The first of the two forks of the hand-over (tests make it fail).
extern pid_t (*kiv_handover_fork)(void);

// What the session process runs with the filled record. The session code
// sits above this stage, so the agent points this at its entry; while it
// is null a session process ends at once.
extern int (*kiv_session_entry)(P2pConn *conn);

#ifdef __cplusplus
}
#endif
