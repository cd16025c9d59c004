// What the fault tests share: viewers left running in the viewer's LAN
// while a fault is staged, and what the camera shows of its sessions.
#pragma once

#include "world_support.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

namespace e2e {

// Polls done every 100 ms until it holds or timeout_ms passed.
bool wait_until(int timeout_ms, const std::function<bool()> &done);

// One kivview run in the background in the viewer's LAN: its standard
// output and error in a file, its own pid (not a shell's) for signals, and
// "status=N" appended once it ended by itself.
struct BackgroundViewer {
    const World *w = nullptr;
    std::string base; // scratch files base.out, base.pid, base.sh
    pid_t pid = -1;
    BackgroundViewer(const World &world, const std::string &tag, const std::string &args);
    ~BackgroundViewer();
    std::string output() const;
    bool shows(const std::string &text, int timeout_ms) const;
    // -1 while it runs.
    int status() const;
    BackgroundViewer(const BackgroundViewer &) = delete;
    BackgroundViewer &operator=(const BackgroundViewer &) = delete;
};

// kivview's arguments for camera 1 of the world, before the command.
std::string viewer_args(const World &w, const char *version, const char *mode, int timeout_s = 20);

// The camera's session processes (session and forwarder carry one title)
// by title, with how many processes carry it.
std::map<std::string, int> session_titles(const World &w);

// The camera's tunnel interfaces (kivtunN), one name each, space-separated.
std::string tunnel_interfaces(const World &w);

// A party's pid from lab/world's pid file (web1, rtsp1, relay, ...); -1
// when there is none.
pid_t party_pid(const World &w, const std::string &party);

// The session end lines the agent logged from offset on.
std::string session_ends_from(const World &w, size_t offset);

} // namespace e2e
