// UDP hole punching towards a second-generation viewer, and the clock
// that every rendezvous wait goes through (registration, the rendezvous
// stage's keep-alives and deadline, the punching window, the LAN port check).
#pragma once

#include "proto/param.h"
#include "common/clock.h"

#include <netinet/in.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every wait and every reading of the time in the rendezvous library goes
// through these, so tests can run a faster or scripted clock. The
// production functions are views of kiv_clock.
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
// Sets relayMode for PUNCH_RELAY.
enum PunchResult punch_hole(int sock, struct PunchRequest *req, struct ParamTable *table);

// The exchange itself, without a socket: punch_hole reads the datagrams,
// sends what the exchange asks for and waits until the deadline it
// returns. Times are microseconds of one monotonic clock.
enum PunchSend { PUNCH_SEND_PROBE, PUNCH_SEND_PROBE_ANSWER, PUNCH_SEND_REQUEST };

struct PunchOut {
    enum PunchSend kind;
    int low_ttl; // an opening probe: it must die two hops out
};

enum { PUNCH_PAUSE_US = 50000, PUNCH_OUT_CAP = 8 };

struct PunchExchange {
    struct PunchRequest *req;
    struct ParamTable *table;
    int opening;   // opening probes still to send (2, 1, then 0)
    int listening; // the window is open: datagrams are handed in
    int over;      // result holds the outcome
    enum PunchResult result;
    int target_ok; // target (reqip:reqport) is a usable IPv4 destination
    struct sockaddr_in target;
    int gotProbe, gotReq, gotAck;
    int selfCnt, peerCnt;
    struct sockaddr_in last_skipped;
    int64_t start_us; // the window's beginning
    int64_t until_us; // the end of the pause the exchange is in
    // To send to target, in this order, before the next wait.
    struct PunchOut out[PUNCH_OUT_CAP];
    int nout;
};

// Starts the exchange for req (whose skipped count is cleared) at now_us.
// Returns the first deadline.
int64_t punch_begin(struct PunchExchange *x, struct PunchRequest *req, struct ParamTable *table,
                    int64_t now_us);

// The pause ended (or the driver woke for nothing). Returns the next
// deadline; once x->over, KIV_NO_DEADLINE.
int64_t punch_tick(struct PunchExchange *x, int64_t now_us);

// One datagram read in the window (len bytes in buf, which has room for a
// terminator and is altered; len < 0: a read that failed). Returns as
// punch_tick. Before the window nothing is read: datagrams wait in the
// socket.
int64_t punch_input(struct PunchExchange *x, char *buf, int len, const struct sockaddr_in *from,
                    int64_t now_us);

#ifdef __cplusplus
}
#endif
