// Bringing lab/world up and down from a test, and small UDP/TCP probes
// used inside its namespaces.
#pragma once

#include "netns/netns.h"

#include <unistd.h>

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Every world test needs root for its namespaces; without it, skipped.
#define NEED_ROOT()                                                                                \
    if (geteuid() != 0)                                                                            \
    GTEST_SKIP() << "needs root for network namespaces"

namespace e2e {

// Runs lab/world with the world's name set; the exit status, output in *out.
// A wrapper (a command line ending where lab/world's own begins) runs it
// under another command, e.g. in a mount namespace of its own.
int world(const std::string &name, const std::string &args, std::string *out = nullptr,
          const std::string &wrapper = "");

// What `lab/world env` says of the world called name: its names and
// addresses by key (cloud_ip, camera_id, state, ...); empty when lab/world
// said nothing.
std::map<std::string, std::string> world_env(const std::string &name);

// A world named after the test process and a tag, removed when it goes.
struct World {
    std::string name;
    std::map<std::string, std::string> vars; // world_env(name)
    kivlab::NetRun run;
    bool up = false;
    std::string output;
    World(const std::string &tag, const std::string &args);
    ~World();
    std::string ledger() const;
    // One of vars; a key lab/world does not print throws, failing the test.
    const std::string &env(const std::string &key) const { return vars.at(key); }
    World(const World &) = delete;
    World &operator=(const World &) = delete;
};

std::string ledger_of(const std::string &name);

// What a world leaves on the machine, to compare before and after: its
// namespace files, its state directory, and processes still inside the
// namespaces (by the namespaces' identities taken while it was up).
using NsId = std::pair<dev_t, ino_t>;
std::set<NsId> namespace_ids(const std::string &name);
std::vector<pid_t> processes_in(const std::set<NsId> &ids);
std::vector<std::string> namespace_files(const std::string &name);
// Processes whose command line mentions text (scratch paths of a world).
std::vector<pid_t> processes_mentioning(const std::string &text);

sockaddr_in ipv4(const char *addr, uint16_t port);
// A UDP or TCP socket bound to addr:port inside the host (it stays in that
// namespace after the call). -1 on failure.
int udp_in(const kivlab::NetRun &run, const std::string &host, const char *addr, uint16_t port);
int tcp_listen_in(const kivlab::NetRun &run, const std::string &host, const char *addr,
                  uint16_t port);
int tcp_connect_in(const kivlab::NetRun &run, const std::string &host, const sockaddr_in &to,
                   int timeout_ms);

// One datagram within timeout_ms; its length or -1, the sender in *from.
int recv_from(int fd, char *buf, size_t cap, sockaddr_in *from, int timeout_ms);

std::string addr_text(const sockaddr_in &a);
int64_t now_us();

std::string read_text(const std::string &path);
std::string shell_quote(const std::string &s);
// s matched literally inside a std::regex (an address's dots).
std::string regex_quote(const std::string &s);

// The world's cloud server log, and its own diagnostics for a failure
// message: what runs where, and that log.
std::string cloud_log(const World &w);
std::string diagnostics(const World &w);
// Camera 1's agent log (its supervisor's lines and every session's).
std::string agent_log(const World &w);
// How often the supervisor restarted camera 1's agent since the world (or
// `restart agent`) started it; the agent's pid in *pid.
int agent_restarts(const World &w, pid_t *pid = nullptr);

// Registrations of camera (by default camera 1) the cloud server has
// logged so far.
int registrations(const World &w, const std::string &camera = "");
// The agent registers again, from a new port, after every request; a
// viewer asking before that would be sent to the old one.
bool registered_beyond(const World &w, int count, int timeout_ms, const std::string &camera = "");

// The snapshot camera 1's web server serves.
std::string served_snapshot(const World &w);

struct ViewerRun {
    int status = -1;
    std::string output;
    std::map<std::string, std::string> summary;
};

// The words of kivview's last summary line ("kivview: path=...").
std::map<std::string, std::string> summary_of(const std::string &out);

// kivview in the viewer's LAN (camera 1 by default); the body of GET
// /snapshot.jpg in *body.
ViewerRun fetch_snapshot(const World &w, const char *version, const char *mode, std::string *body,
                         const std::string &camera = "");

// The four session kinds (newer and older viewer, peer-to-peer and relay)
// one after another, each after the agent registered again: each must
// bring the snapshot across whole, on the path asked for. Test failures
// are reported in the calling test.
void expect_four_paths(const World &w);

} // namespace e2e
