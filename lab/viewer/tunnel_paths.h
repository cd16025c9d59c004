// A newer viewer's peer-to-peer way into the camera's tunnel interface:
// TCP to the camera's 127.0.0.1:65432 inside UDP to its punched endpoint,
// carried either by the kernel's TCP over a TUN bridge of the viewer's own
// (needs CAP_NET_ADMIN) or by our TCP engine. Either way the caller gets
// an ordinary stream descriptor to speak the stream tunnel on.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

// The viewer's TCP address on the tunnel unless told otherwise (the
// camera's interface admits any address).
constexpr const char *kViewerTunnelAddr = "10.77.0.2";

struct TunnelPath {
    int fd = -1; // the stream the caller uses
    // TUN bridge: the process that carries the packets.
    pid_t bridge_pid = -1;
    // Engine: the thread that drives it, joined to fd by a socket pair.
    std::thread engine;
    int engine_fd = -1;
    std::atomic<int> engine_state{0}; // 0 connecting, 1 connected, -1 failed
    std::string why;
};

// Kernel TCP over a TUN bridge: the interface lives in a network namespace
// of its own (so that 127.0.0.1 leads into it); the connection, once made,
// is used from the caller's namespace. udp_fd stays the caller's. 0, or -1
// with p->why and nothing left behind.
int tunnel_path_tun(TunnelPath *p, int udp_fd, const sockaddr_in &camera, in_addr own,
                    int connect_ms);

// Our TCP engine on udp_fd, in a thread of its own. 0, or -1 with p->why.
// own: the viewer's TCP address inside the tunnel, for either.
int tunnel_path_engine(TunnelPath *p, int udp_fd, const sockaddr_in &camera, in_addr own,
                       int connect_ms);

// Closes the connection (its FIN still reaches the camera) and ends the
// bridge or the engine.
void tunnel_path_close(TunnelPath *p);
