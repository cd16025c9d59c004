// A seeded, deterministic UDP relay between two endpoints that loses,
// duplicates and reorders datagrams at given rates.
//
// The relay has one UDP socket per side. Endpoint A sends to socket A and
// receives from it; endpoint B likewise with socket B. What arrives on one
// socket from its endpoint leaves through the other socket towards the other
// endpoint. Each direction draws its fate for every datagram from its own
// pseudo-random sequence derived from the seed, so the n-th datagram of a
// direction meets the same fate in every run with that seed.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct LossyRates {
    double loss;      // probability that a datagram is dropped
    double duplicate; // probability that a passed datagram is sent twice
    double reorder;   // probability that a passed datagram is held back
                      // and sent after the next one of its direction
};

enum { LOSSY_A_TO_B = 0, LOSSY_B_TO_A = 1 };

// Fate of one datagram, as bits.
enum { LOSSY_PASS = 0, LOSSY_DROP = 1, LOSSY_DUPLICATE = 2, LOSSY_REORDER = 4 };

// Draws the fate of the next datagram from *state (advanced). A dropped
// datagram is neither duplicated nor reordered.
int lossy_next_fate(uint64_t *state, const struct LossyRates *rates);

// Initial random state of one direction.
uint64_t lossy_seed_state(uint64_t seed, int direction);

// Optional hook that decides a datagram's fate itself: return a fate, or -1
// to draw it from the rates. now_us is CLOCK_MONOTONIC time.
typedef int (*LossyFilter)(void *ctx, int direction, const uint8_t *data, size_t len,
                           int64_t now_us);

struct LossyRelayConfig {
    struct sockaddr_in a_local, b_local; // relay's sockets; port 0 = any free port
    struct sockaddr_in a_peer, b_peer;   // endpoints; address 0 = the first sender
    struct LossyRates rates[2];          // indexed by LOSSY_A_TO_B / LOSSY_B_TO_A
    uint64_t seed;
    int hold_ms; // a held datagram goes out after this long without a successor; 0 = 20
    // One-way delay per direction (indexed like rates), in ms: every
    // datagram that passes leaves this long after it arrived, in order.
    int delay_ms[2];
    LossyFilter filter;
    void *filter_ctx;
};

struct LossyRelayStats {
    uint64_t received[2], dropped[2], duplicated[2], reordered[2], sent[2];
    uint64_t foreign[2];    // datagrams from someone other than the side's endpoint
    uint64_t unroutable[2]; // datagrams that came before the other endpoint was known
};

typedef struct LossyRelay LossyRelay;

// Null after a diagnostic when a socket cannot be bound.
LossyRelay *lossy_relay_create(const struct LossyRelayConfig *config);
// Local address of socket A (side 0) or B (side 1).
struct sockaddr_in lossy_relay_address(const LossyRelay *relay, int side);
// Relays until timeout_ms have passed (0: what is waiting; negative: until a
// signal or an error). Returns datagrams received, or -1 on a socket error.
int lossy_relay_run(LossyRelay *relay, int timeout_ms);
void lossy_relay_stats(const LossyRelay *relay, struct LossyRelayStats *out);
void lossy_relay_destroy(LossyRelay *relay);

#ifdef __cplusplus
}
#endif
