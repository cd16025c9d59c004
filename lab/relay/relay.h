// The lab's relay server: joins a camera's TCP connection and a viewer's
// by relay session identifier and copies bytes both ways, for many pairs
// at once in one poll loop.
//
// Camera side: the encoded handshake line "<d&ID&RELAYID\r\n\r\n" (first
// byte '<' plus a shift of 0..7, every other byte rotated right by it).
// Viewer side: the plain line "VIEW RELAYID\r\n" (or "\n"); when its camera
// is there the relay answers "OK\r\n", and "ERR <reason>\r\n" before it
// closes a viewer it refuses or that waited too long. Bytes either side
// sends after its line reach the other side once the pair is formed.
#pragma once

#include <netinet/in.h>

#include <string>

namespace kivlab {

struct RelayOptions {
    sockaddr_in listen{};
    int pair_timeout_ms = 30000; // a connection not paired by then is closed
};

// Length limits of the two handshake lines (terminator included).
constexpr size_t kCameraLineMax = 1024;
constexpr size_t kViewerLineMax = 300;

// Runs until SIGINT or SIGTERM (returns 0) or a listening failure (1).
// Writes one line per event to standard error; the first line names the
// address it listens on.
int run_relay(const RelayOptions &opt);

// Parses a decoded camera line. Returns 0 and fills id and relayid, -1
// when the line is not "<d&ID&RELAYID\r\n\r\n" with printable, non-empty
// parts.
int parse_camera_line(const std::string &line, std::string *id, std::string *relayid);

} // namespace kivlab
