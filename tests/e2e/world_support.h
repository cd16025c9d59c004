// Bringing lab/world up and down from a test, and small UDP/TCP probes
// used inside its namespaces.
#pragma once

#include "netns/netns.h"

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// Runs lab/world with the world's name set; the exit status, output in *out.
int world(const std::string &name, const std::string &args, std::string *out = nullptr);

// A world named after the test process and a tag, removed when it goes.
struct World {
    std::string name;
    kivlab::NetRun run;
    bool up = false;
    std::string output;
    World(const std::string &tag, const std::string &args);
    ~World();
    std::string ledger() const;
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

} // namespace e2e
