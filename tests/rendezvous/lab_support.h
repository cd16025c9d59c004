// The lab's namespaces and reading what its servers said, for the tests
// and the benchmark that run them around an agent.
#pragma once

#include "netns/netns.h"
#include "support/lab_process.h"

#include <sched.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kivtest {

// Moves the calling process into fresh network and IPC namespaces whose
// loopback also takes the LAN broadcast. 0, or -1.
inline int enter_lab_namespaces() {
    std::string err;
    if (unshare(CLONE_NEWIPC) != 0 || kivlab::netns_enter_new(&err) != 0 ||
        system("ip route add default dev lo") != 0)
        return -1;
    return 0;
}

// The words of a viewer-protocol answer: "GO a=1 b=2" -> {"": "GO", a: 1, b: 2}.
inline std::map<std::string, std::string> words(const std::string &line) {
    std::map<std::string, std::string> m;
    std::istringstream in(line);
    std::string w;
    in >> m[""];
    while (in >> w) {
        size_t eq = w.find('=');
        m[w.substr(0, eq)] = eq == std::string::npos ? "" : w.substr(eq + 1);
    }
    return m;
}

inline std::string read_text(const std::string &path) {
    std::string s;
    kivlab::read_file(path, &s);
    return s;
}

// The source ports of the registrations kivcloud logged, in order.
inline std::vector<int> registration_ports(const std::string &log) {
    std::vector<int> ports;
    const std::string key = "registered CAM1 from 127.0.0.1:";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
        ports.push_back(atoi(log.c_str() + at + key.size()));
    return ports;
}

} // namespace kivtest
