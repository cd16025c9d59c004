// What kivview's pieces share: its exit statuses, the options of a run and
// the summary line's figures.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>

namespace kivview {

enum Exit {
    EXIT_SERVED = 0,
    EXIT_USAGE = 2,
    EXIT_CAMERA = 3,
    EXIT_NO_RELAY = 4,
    EXIT_RELAY = 5,
    EXIT_SESSION = 6,
};

enum class Mode { AUTO, P2P, RELAY };

struct Options {
    sockaddr_in cloud{};
    std::string camera;
    std::string version = "030000";
    Mode mode = Mode::AUTO;
    std::string user, password;
    bool have_user = false;
    bool verbose = false;  // the codec's and the transport's diagnostics too
    bool engine = false;   // newer viewers peer-to-peer: our TCP engine even when root
    in_addr tunnel_addr{}; // newer viewers peer-to-peer: our TCP's address in the tunnel
    sockaddr_in tunnel{};  // a stream tunnel to connect to, without the cloud
    bool have_tunnel = false;
    int tunnel_fd = -1; // or one already connected
    int timeout_ms = 30000;
    std::string command;
    std::string path, out_file, talk_file;
    std::string admin; // older viewers: the admin request's text after its head
    int repeat = 1, interval_ms = 1000;
    uint16_t http_port = 0, rtsp_port = 0;

    bool direct() const { return have_tunnel || tunnel_fd >= 0; }
};

// The version as the camera reads it: three pairs of digits.
int version_number(const std::string &v);

inline bool newer_viewer(const Options &o) {
    return version_number(o.version) >= 30000;
}

struct Summary {
    std::string path = "none"; // until a path is chosen, a failure names none
    std::string version;
    std::string punch = "skipped";
    long punch_ms = 0;
    long first_byte_ms = 0;
    long bytes = 0;
};

} // namespace kivview
