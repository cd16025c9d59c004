// The data tunnel of one viewer session: HTTP requests, two-way audio and
// RTSP/RTP between the viewer and the camera's servers on 127.0.0.1
// (ipcamHttpPort, ipcamRtspPort), every message framed as in
// tunnel/frame_header.h.
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KIV_TUNNEL_BUF_SIZE = 131072,      // largest viewer payload / RTSP response
    KIV_HTTP_BUF_SIZE = 131072,        // capacity of one collected HTTP response
    KIV_HTTP_BUF_SIZE_EVENT = 1314720, // ... from the first event picture/recording on
};

// Runs the tunnel until an error or a time-out ends it; returns 0.
// mode 0: peer-to-peer, viewerSocket is the viewer's TCP connection. Any
// other mode: relay, relaySocket carries the frames and viewerSocket is
// unused. Either way the tunnel ends after 60 s without a frame from the
// viewer (keep-alives count): a viewer that vanished, or a relay connection
// lost without a close, shows no other sign. Both descriptors stay open for
// the caller to close; every local
// connection the tunnel opened is closed on return.
// An HTTP frame's answer is taken from a fresh local connection until it
// is complete by its own framing (Content-Length, last chunk, nothing after
// the head for HEAD, 204 and 304), the server closes, or 45 s of silence;
// the connection is then closed.
// Nagle's algorithm is switched off on viewerSocket / relaySocket and on
// the local connections (frames leave whole, one send each).
// Every frame from the viewer needs a payload of at least one byte, except
// the keep-alive (length 0, HTTP, KEEP-ALIVE); a length below 0 or above
// KIV_TUNNEL_BUF_SIZE ends the tunnel.
int do_nettypeD(int viewerSocket, int relaySocket, int mode);

// Every time limit and pause of the tunnel, in one place so that tests can
// shorten them and drive the clock. Defaults are the production values.
typedef struct KivTunnelTiming {
    time_t (*now)(void);     // seconds of kiv_clock's monotonic reading (silence limit)
    int silenceLimitSec;     // 60: the tunnel ends when now - last frame > this
    int payloadWaitMs;       // 10000: payload of an HTTP / HTTP-TA frame
    int responseIdleMs;      // 45000: local HTTP response ends after this silence
    int connectTimeoutSec;   // 3: local connects
    int rtspWaitMs;          // 500: local RTSP reads
    int headerWaitMs;        // 3000: the rest of a header already begun, as a whole
                             // (also on an older viewer's relay connection)
    int idlePauseMs;         // 10: peer-to-peer pauses while idle
    int rtspResponsePauseMs; // 50: after a forwarded RTSP response
    int audioPauseMs;        // 50: after a two-way-audio write
    int audioFailPauseMs;    // 500: after a failed audio connection check
} KivTunnelTiming;

extern KivTunnelTiming kivTunnelTiming;

// Restores the production values.
void kiv_tunnel_timing_reset(void);

// The loop's decisions, handed the time; the loop itself reads, sends and
// waits on the clock seam (kiv_clock) until the deadline they give.
struct KivTunnelPace {
    int relay;     // mode other than 0
    time_t heard;  // kivTunnelTiming.now() at the viewer's last complete frame header
    int rtspOpen;  // a local RTSP connection is watched (peer to peer: one that can still deliver)
    int buffered;  // ... and bytes of it are already read ahead
};

// Where the next wait ends (microseconds of kiv_clock); *watchRtsp tells
// whether the local RTSP connection is waited on with the viewer.
int64_t kiv_tunnel_wait_until(const struct KivTunnelPace *p, int64_t now_us, int *watchRtsp);

// What the loop does once that wait came back (r as poll's result, the
// revents of the viewer's and, when watched, the RTSP descriptor).
struct KivTunnelStep {
    int end;             // the tunnel ends; the reason has been said
    int64_t pauseUntil;  // 0, or a wait that came back at once is sat out until then
    int viewer;          // a frame from the viewer is read and handled
    int rtsp;            // then, unless it was a keep-alive, the RTSP server's output
};
struct KivTunnelStep kiv_tunnel_step(const struct KivTunnelPace *p, int r, short viewerRevents,
                                     short rtspRevents, time_t now_s, int64_t now_us);

#ifdef __cplusplus
}
#endif
