// The viewer protocol between kivcloud and its viewers (lab/README.md):
// plain-text UDP lines. Every line is formatted here and read here, by the
// server, by kivview and by the tests that stand in for either, so that
// both sides agree on the bytes by construction.
//
//   viewer -> port P+1:  "PROBE <nonce>"           answer "SEEN <ip>:<port>"
//   viewer -> port P:    "WANT <camera-id> version=<V> lan=<ip>:<port> [nonce=<nonce>]"
//   server -> viewer:    "GO gen=2|1 relayid=<id> camera=<ip>:<port> camlan=<ip>:<port>
//                         samelan=0|1 relay=<ip>:<port> natweight=<n> relaytype=<n>
//                         punchingtime=<ms> you=<ip>:<port>"
//                     or "UNKNOWN <camera-id>", "OFFLINE <camera-id>", "ERR <reason>"
//                     or "WAIT <camera-id> ahead=<n>": queued behind n requests; the
//                        GO follows unasked, as long as the viewer keeps asking
//                     or "FULL <camera-id> waiting=<n>": the queue is full
//   server -> viewer, first generation, once the camera answered:
//                        "PEER relayid=<id> connip=<ip> connport=<port> samelan=<c>"
// Every line starts with a letter outside "=" to "C", so it never reads as
// an encoded param message (the camera punches the same viewer socket).
#pragma once

#include <netinet/in.h>

#include <string>

namespace kivlab {

// Printable, without spaces, 1 to max characters: what the protocol
// carries as one word.
bool is_word(const std::string &s, size_t max);

// Remote text as a log line may carry it: at most 80 characters, anything
// unprintable as '?'.
std::string shown(const std::string &s);

// "<ip>:<port>", dotted.
std::string endpoint_word(const sockaddr_in &a);

// The mapping probe. parse_probe: false unless the line is "PROBE " and a
// nonce word of at most 64 characters.
std::string format_probe(const std::string &nonce);
bool parse_probe(const std::string &line, std::string *nonce);

// The server's answer to a probe: where it came from.
std::string format_seen(const sockaddr_in &from);
bool is_seen(const std::string &line);

struct ViewerWant {
    std::string camera;
    std::string version = "030000"; // what a request naming none stands for
    sockaddr_in lan{};              // the viewer's own endpoint on its LAN
    std::string nonce;              // its probe's; "" names none
};

std::string format_want(const ViewerWant &w);
// false with *why the reason the server's ERR gives.
bool parse_want(const std::string &line, ViewerWant *w, std::string *why);

// The server's answer when the request went to the camera. Endpoints are
// words "<ip>:<port>"; camlan is what the camera reported of its LAN, and
// the server passes it on as it stands.
struct CloudGo {
    int gen = 2;
    std::string relayid;
    std::string camera; // the camera's public endpoint
    std::string camlan; // its LAN endpoint
    bool samelan = false;
    std::string relay;
    int natweight = 0;
    int relaytype = 0;
    int punchingtime = 0;
    std::string you; // the viewer's public endpoint
};

// A text that is not one word (blanks, control bytes) goes out empty, and
// the GO then does not parse: it cannot write another key of the line.
std::string format_go(const CloudGo &go);
// false when the line is no GO, or a field is missing or malformed (an
// endpoint that is not dotted IPv4 with a port 1 to 65535 among them).
bool parse_go(const std::string &line, CloudGo *go);

// An endpoint word that parse_go accepted, as a socket address.
sockaddr_in go_endpoint(const std::string &word);

std::string format_unknown(const std::string &camera);
std::string format_offline(const std::string &camera);
std::string format_err(const std::string &why);

// The camera takes one request at a time: the server's answer while this
// one waits its turn (ahead: how many go before it), or why it will not.
std::string format_wait(const std::string &camera, int ahead);
// false unless the line is a WAIT with a count of 0 or more.
bool parse_wait(const std::string &line, int *ahead);
std::string format_full(const std::string &camera, int waiting);

// The camera's CODE_TRG_ACK as the server passes it on; its values as the
// camera wrote them, but a value that is not one word (blanks, control
// bytes) goes out empty.
struct CloudPeer {
    std::string relayid, connip, connport, samelan;
};

std::string format_peer(const CloudPeer &p);
// false unless the line is a PEER; a value it lacks reads as "".
bool parse_peer(const std::string &line, CloudPeer *p);

// The first word of a line ("GO", "UNKNOWN", ...).
std::string line_verb(const std::string &line);

// Whether a datagram on the viewer's socket is one of the server's lines
// rather than the camera's.
bool is_cloud_line(const std::string &d);

} // namespace kivlab
