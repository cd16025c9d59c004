// kivview's time from its request to the cloud server to the first byte of
// a snapshot, peer-to-peer and over the relay, against one running agent on
// loopback (network and IPC namespaces of its own). Prints the medians and
// the punching window each includes:
//   p2p_first_byte_ms=N p2p_punch_ms=N relay_first_byte_ms=N relay_punch_ms=N
#include "kivview_lab.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace kivview_lab;

namespace {

long median(std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// One series of kivview get runs; false after a failed one.
bool series(Lab &lab, const char *mode, int rounds, int *registrations,
            std::vector<long> *first_byte, std::vector<long> *punch) {
    for (int i = 0; i < rounds; ++i) {
        ViewerRun r = kivview({"CAM1", "--mode", mode, "get", "/snapshot.jpg"});
        if (r.status != 0 || r.summary["path"] != mode) {
            fprintf(stderr, "rendezvous-bench: %s run %d failed (status %d):\n%s\n%s\n", mode, i,
                    r.status, r.err.c_str(), lab.diagnostics().c_str());
            return false;
        }
        first_byte->push_back(atol(r.summary["first_byte_ms"].c_str()));
        punch->push_back(atol(r.summary["punch_ms"].c_str()));
        // The next request goes to the agent's next registration.
        if (!lab.registered(++*registrations, 15000)) {
            fprintf(stderr, "rendezvous-bench: no registration after run %d\n", i);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int rounds = 20;
    if (argc == 3 && strcmp(argv[1], "--rounds") == 0)
        rounds = std::max(1, atoi(argv[2]));
    if (geteuid() != 0) {
        fprintf(stderr, "rendezvous-bench: needs root (namespaces, TUN)\n");
        return 77;
    }
    if (kivtest::enter_lab_namespaces() != 0) {
        perror("rendezvous-bench: namespaces");
        return 1;
    }
    Lab lab;
    if (!lab.up() || !lab.registered(1)) {
        fprintf(stderr, "rendezvous-bench: the lab did not come up:\n%s\n",
                lab.diagnostics().c_str());
        return 1;
    }
    int registrations = 1;
    std::vector<long> p2p_fb, p2p_punch, relay_fb, relay_punch;
    if (!series(lab, "p2p", rounds, &registrations, &p2p_fb, &p2p_punch) ||
        !series(lab, "relay", rounds, &registrations, &relay_fb, &relay_punch))
        return 1;
    printf("rounds=%d\np2p_first_byte_ms=%ld\np2p_punch_ms=%ld\nrelay_first_byte_ms=%ld\n"
           "relay_punch_ms=%ld\n",
           rounds, median(p2p_fb), median(p2p_punch), median(relay_fb), median(relay_punch));
    return 0;
}
