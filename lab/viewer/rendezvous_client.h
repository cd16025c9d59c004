// The viewer's side of the rendezvous: asking kivcloud for a camera (the
// lab's viewer protocol, lab/README.md), punching towards the camera with
// CODE_PUNCH_V2 or following the first-generation exchange, and joining the
// relay with kivrelay's viewer line.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>

#include "cloud/viewer_protocol.h"

enum CloudAskResult {
    CLOUD_GO = 0,
    CLOUD_UNKNOWN = 1, // no camera under that ID
    CLOUD_OFFLINE = 2,
    CLOUD_NO_ANSWER = 3,
    CLOUD_ERROR = 4, // ERR from the server, or an answer that does not parse
    CLOUD_FULL = 5,  // too many viewers already wait for the camera
};

// Sends the mapping probe and the WANT from udp_fd (bound; its address is
// the viewer's LAN endpoint) to the cloud's viewer ports and waits up to
// timeout_ms for the answer, resending while none comes. probe_elsewhere
// sends the probe from another port, so that the server takes the
// viewer's mapping for endpoint-dependent and sends the camera to the
// relay at once (natweight 7). *why gets the server's text for the
// failures.
// While the server holds the request behind others for the same camera
// (WAIT), the viewer keeps asking, which keeps its place, says where it
// stands whenever that changes, and timeout_ms counts again from each
// WAIT: the time-out is for a server that does not answer, not for a
// queue that moves.
CloudAskResult cloud_ask(int udp_fd, const sockaddr_in &cloud, const std::string &camera_id,
                         const std::string &version, bool probe_elsewhere, int timeout_ms,
                         kivlab::CloudGo *go, std::string *why);

// First generation: waits for the server's PEER line (the camera's
// CODE_TRG_ACK) and takes connip/connport as the camera's endpoint. 0, or
// -1 when none arrived within timeout_ms.
int cloud_wait_peer(int udp_fd, const std::string &relayid, int timeout_ms, sockaddr_in *camera);

// The CODE_PUNCH_V2 exchange as the viewer plays it, for the camera's
// whole window (window_ms from now). Datagrams from the camera's other
// ports or addresses are followed. answer false: only listen (the camera's
// attempt fails, which sends it to the relay). true when the camera has
// seen our probe, our request and our acknowledgement of its request;
// *camera is where its datagrams came from.
// *heard (when given) tells whether any CODE_PUNCH_V2 of this request came
// from the camera at all.
bool punch_v2(int udp_fd, const std::string &relayid, int window_ms, bool answer,
              sockaddr_in *camera, bool *heard = nullptr);

enum RelayJoinResult {
    RELAY_JOINED = 0,
    RELAY_UNREACHABLE = 1,
    RELAY_REFUSED = 2,
    RELAY_NO_CAMERA = 3, // the relay took us, but the camera did not join in time
};

// Connects to the relay, sends "VIEW <relayid>" and waits for its OK (the
// camera joining) up to timeout_ms. RELAY_JOINED with *fd the connected
// socket; otherwise *why says what happened and nothing is left open.
RelayJoinResult relay_join(const sockaddr_in &relay, const std::string &relayid, int timeout_ms,
                           int *fd, std::string *why);

// Dotted "a.b.c.d:port".
std::string endpoint_text(const sockaddr_in &a);

int64_t viewer_now_ms();
