// What a window-limited kernel baseline may claim, from the packets it
// actually exchanged.
//
// TCP_WINDOW_CLAMP is only a request: a kernel that re-derives its clamp from
// the receive buffer (as Linux does when the payload-to-memory ratio of the
// arriving packets changes) advertises far more than the clamp for a while,
// and a throughput taken over that stretch measures a wider window. The watch
// sits on the receiving bridge, reads the windows the receiving kernel
// advertises, and tells from which stream offset on every byte was sent under
// a window no wider than the limit, so the rate is taken from there only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct WindowWatch {
    uint32_t limit = 4096;
    // Set by the bridge thread while the handshake passes.
    bool have_first_seq = false;
    uint32_t first_seq = 0; // sequence number of the sender's first byte
    int shift = 0;          // the receiver's window scale
    // Stream offset (from the sender's first byte) of the furthest right
    // edge the receiver advertised with a window above the limit; 0 while
    // there was none. Read by the receiving thread while the bridge runs.
    std::atomic<int64_t> wide_edge{0};
    std::atomic<uint32_t> widest{0}; // widest window seen, in bytes
};

// One IPv4/TCP packet the receiving bridge passed: from_peer 1 for what the
// sending side sent (its SYN gives the first sequence number), 0 for what
// the receiving kernel sent (its SYN-ACK gives the window scale, every ACK a
// window). The packet has passed kiv_ipv4_tcp_check.
void window_watch_packet(WindowWatch *w, const uint8_t *pkt, size_t len, int from_peer);

// The least round trip (s) the kernel measured on a TCP socket so far,
// from its own segments and their acknowledgements; 0 when unknown.
double kernel_min_rtt_s(int fd);

// Highest rate (MB/s) that a window of `window` bytes allows over a round
// trip of rtt_s seconds; 0 when the round trip is not known.
double window_bound_mb_s(double window, double rtt_s);

// A receiver's rate, taken from the moment the data it had read passed the
// last wide window's edge to the end. A wide window advertised after that
// moment starts the part again once the reads pass its edge.
struct MeasuredPart {
    int64_t start_offset = -1; // stream offset where the measured part began
    double start_s = 0;
    int64_t end_offset = 0;
    double end_s = 0;
};

// Called after each read with the stream offset read up to and the time:
// (re)starts the measured part once `read_to` has reached the wide edge.
void measured_part_note(MeasuredPart *m, const WindowWatch &w, int64_t read_to, double now_s);

// The measured part's rate in MB/s, or -1 when there is none: it never
// began, is empty, or the reads never passed the last wide window's edge.
double measured_part_rate(const MeasuredPart &m, const WindowWatch &w);
