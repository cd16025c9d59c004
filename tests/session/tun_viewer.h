// A newer viewer's peer-to-peer side for tests and benchmarks: the
// viewer's own kernel TCP on a TUN bridge of its own, in a network
// namespace of its own (so that 127.0.0.1, the camera's tunnel address, is
// routed into the tunnel rather than to its loopback), talking UDP from a
// socket of the caller's namespace to the camera's punched endpoint. Once
// connected to 127.0.0.1:65432 through the tunnel it runs kivview's proxy
// on that connection, whose local HTTP and RTSP ports listen in the caller's
// namespace for curl and ffprobe.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

struct TunViewer {
    pid_t pid = -1; // kivview (the bridge is its child and ends a second after it)
    uint16_t http_port = 0;
    uint16_t rtsp_port = 0;
    std::string log;  // kivview's standard error
    std::string addr; // the viewer's TCP address inside the tunnel
};

// The viewer's TCP address inside its namespace.
constexpr const char *kTunViewerAddr = "10.77.0.2";

// udp_fd: bound in the caller's namespace (its address is the viewer's
// endpoint the camera knows); kept open by the viewer. camera: the
// camera's endpoint. Connect attempts go on for up to connect_ms. 0 once
// the local ports listen; -1 otherwise (nothing left running).
int tun_viewer_start(TunViewer *v, int udp_fd, const sockaddr_in &camera, int connect_ms);

// Stops kivview (which closes the tunnel connection) and reaps it.
void tun_viewer_stop(TunViewer *v);
