// kiv-netns: the namespace builder for scripts (lab/world). Each command
// acts on the run recorded in LEDGER; see netns.h.
#include "netns/netns.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

void usage(FILE *to) {
    fprintf(to, "usage: kiv-netns open LEDGER PREFIX        start a run (removes an earlier one)\n"
                "       kiv-netns host LEDGER HOST [--ipc]  namespace PREFIX+HOST (own IPC too)\n"
                "       kiv-netns veth LEDGER HOST_A DEV_A HOST_B DEV_B\n"
                "       kiv-netns bridge|tap LEDGER HOST DEV\n"
                "       kiv-netns master LEDGER HOST DEV BRIDGE   (BRIDGE '-': detach)\n"
                "       kiv-netns addr LEDGER HOST DEV CIDR\n"
                "       kiv-netns route LEDGER HOST DEST VIA|dev:DEV\n"
                "       kiv-netns sysctl LEDGER HOST KEY VALUE    (KEY below /proc/sys/net)\n"
                "       kiv-netns dir LEDGER PATH            remove PATH with the run\n"
                "       kiv-netns exec LEDGER HOST CMD [ARG...]\n"
                "       kiv-netns pids|name LEDGER HOST\n"
                "       kiv-netns down LEDGER                remove everything the run made\n"
                "       kiv-netns sweep                      remove runs whose owner has ended\n");
}

int report(int rc, const std::string &err) {
    if (rc != 0)
        fprintf(stderr, "kiv-netns: %s\n", err.empty() ? "failed" : err.c_str());
    return rc == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty() || a[0] == "-h" || a[0] == "--help") {
        usage(a.empty() ? stderr : stdout);
        return a.empty() ? 2 : 0;
    }
    if (a[0] == "--version") {
        printf("kiv-netns %s\n", KIV_VERSION);
        return 0;
    }
    const std::string &cmd = a[0];
    std::string err;
    if (cmd == "sweep" && a.size() == 1) {
        printf("%d\n", kivlab::netrun_sweep());
        return 0;
    }
    if (a.size() < 2) {
        usage(stderr);
        return 2;
    }
    const std::string &ledger = a[1];
    auto want = [&](size_t n) { return a.size() == n; };
    if (cmd == "open" && want(3)) {
        kivlab::NetRun run;
        return report(kivlab::netrun_open(&run, a[2], ledger, 0, &err), err);
    }
    if (cmd == "down" && want(2))
        return report(kivlab::netrun_remove(ledger, 3000, &err), err);

    kivlab::NetRun run;
    if (kivlab::netrun_attach(&run, ledger, &err) != 0)
        return report(-1, err);
    if (cmd == "host" && (want(3) || (want(4) && a[3] == "--ipc")))
        return report(kivlab::netns_add(&run, a[2], a.size() == 4, &err), err);
    if (cmd == "veth" && want(6))
        return report(kivlab::veth_add(run, a[2], a[3], a[4], a[5], &err), err);
    if (cmd == "bridge" && want(4))
        return report(kivlab::bridge_add(run, a[2], a[3], &err), err);
    if (cmd == "tap" && want(4))
        return report(kivlab::tap_add(run, a[2], a[3], &err), err);
    if (cmd == "master" && want(5))
        return report(kivlab::link_master(run, a[2], a[3], a[4] == "-" ? "" : a[4], &err), err);
    if (cmd == "addr" && want(5))
        return report(kivlab::addr_add(run, a[2], a[3], a[4], &err), err);
    if (cmd == "route" && want(5)) {
        if (a[4].rfind("dev:", 0) == 0)
            return report(kivlab::route_add_dev(run, a[2], a[3], a[4].substr(4), &err), err);
        return report(kivlab::route_add(run, a[2], a[3], a[4], &err), err);
    }
    if (cmd == "sysctl" && want(5))
        return report(kivlab::netns_sysctl(run, a[2], a[3], a[4], &err), err);
    if (cmd == "dir" && want(3))
        return report(kivlab::netrun_record_dir(run, a[2], &err), err);
    if (cmd == "name" && want(3)) {
        printf("%s\n", kivlab::netns_name(run, a[2]).c_str());
        return 0;
    }
    if (cmd == "pids" && want(3)) {
        for (pid_t p : kivlab::netns_pids(run, a[2]))
            printf("%d\n", static_cast<int>(p));
        return 0;
    }
    if (cmd == "exec" && a.size() >= 4) {
        if (kivlab::netns_enter(run, a[2], &err) != 0)
            return report(-1, err);
        execvp(argv[4], argv + 4);
        fprintf(stderr, "kiv-netns: %s: %s\n", argv[4], strerror(errno));
        return 127;
    }
    usage(stderr);
    return 2;
}
