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

// One connection's handshake line as its bytes come in. Its first byte
// tells a camera ('<' plus a shift: every later byte is decoded) from a
// viewer.
struct HandshakeLine {
    enum Side { Unknown, Camera, Viewer } side = Unknown;
    int shift = -1;   // the camera's shift once its first byte is in
    std::string text; // the line so far, decoded
};

enum class LineStatus { More, Done, TooLong };

// Takes the n bytes at data into h up to the end of its line. *used: the
// bytes taken; those after them came ahead of the pair and belong to the
// peer. TooLong once the line reaches its side's limit without an end.
LineStatus feed_handshake(HandshakeLine *h, const char *data, size_t n, size_t *used);

// Parses a complete viewer line. Returns 0 and fills relayid, -1 unless
// the line is "VIEW RELAYID" (then LF or CR LF) with a printable relayid.
int parse_viewer_line(const std::string &line, std::string *relayid);

// Parses a decoded camera line. Returns 0 and fills id and relayid, -1
// when the line is not "<d&ID&RELAYID\r\n\r\n" with printable, non-empty
// parts.
int parse_camera_line(const std::string &line, std::string *id, std::string *relayid);

} // namespace kivlab
