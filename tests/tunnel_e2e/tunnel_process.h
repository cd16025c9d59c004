// Runs do_nettypeD in a process of its own, as the session process does,
// on one end of a connected loopback TCP pair; the test holds the other
// end as the viewer (or, in relay mode, as the relay server's side).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

struct TunnelProcess {
    int mode = 0; // 0 peer-to-peer, 1 relay
    pid_t pid = -1;
    int viewer_fd = -1;    // the test's end of the pair
    std::string dir;       // scratch directory with the diagnostics file
    std::string diag_path; // the tunnel's standard error
    int status = -1;       // wait status once it ended
};

// Forks the tunnel with ipcamHttpPort / ipcamRtspPort set to the ports
// given. The tunnel's standard error goes to diag_path. 0, or -1.
int tunnel_start(TunnelProcess *t, int mode, uint16_t http_port, uint16_t rtsp_port);

// True once the tunnel process has ended by itself (t->status set).
bool tunnel_ended(TunnelProcess *t, int wait_ms);

// Closes the test's end, waits up to timeout_ms for the tunnel to end (it
// is killed after that) and removes the scratch directory. Returns the
// diagnostics the tunnel wrote; t->status holds the wait status (-1 when
// it had to be killed).
std::string tunnel_finish(TunnelProcess *t, int timeout_ms);

// The diagnostics so far.
std::string tunnel_diag(const TunnelProcess &t);
