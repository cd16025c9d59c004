// tun_bridge: runs the IP-in-UDP TUN bridge until SIGINT or SIGTERM.
//
//   tun_bridge --local ADDR:PORT [--peer ADDR:PORT] [--name IF] [--addr IP]
//              [--remote IP] [--mtu N]
//
// Without --peer the first datagram received binds the peer. Without
// --remote the source address of the first packet the peer sends is routed
// through the interface (the far end's TCP needs a route there whatever
// reverse-path filtering the host has).

#include "endpoint.h"
#include "platform/ip_checksum.h"
#include "platform/tun_bridge.h"

#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

bool parse_ip(const char *text, uint32_t *out) {
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return false;
    *out = a.s_addr;
    return true;
}

int usage() {
    fprintf(stderr, "usage: tun_bridge --local ADDR:PORT [--peer ADDR:PORT] [--name IF] "
                    "[--addr IP] [--remote IP] [--mtu N]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    KivTunBridgeConfig cfg = {};
    cfg.udp_fd = -1;
    bool have_local = false;
    for (int i = 1; i < argc; i++) {
        const char *opt = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char *val = argv[++i];
        bool ok = true;
        if (!strcmp(opt, "--local"))
            ok = have_local = kivlab::parse_endpoint(val, &cfg.local);
        else if (!strcmp(opt, "--peer"))
            ok = kivlab::parse_endpoint(val, &cfg.peer);
        else if (!strcmp(opt, "--name"))
            cfg.if_name = val;
        else if (!strcmp(opt, "--addr"))
            ok = parse_ip(val, &cfg.if_addr);
        else if (!strcmp(opt, "--remote"))
            ok = parse_ip(val, &cfg.remote_addr);
        else if (!strcmp(opt, "--mtu"))
            ok = (cfg.mtu = atoi(val)) > 0;
        else
            ok = false;
        if (!ok) {
            fprintf(stderr, "tun_bridge: bad option %s %s\n", opt, val);
            return usage();
        }
    }
    if (!have_local)
        return usage();

    struct sigaction sa = {};
    sa.sa_handler = on_signal; // no SA_RESTART: the signal must end poll
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    KivTunBridge *b = kiv_tun_bridge_create(&cfg);
    if (!b)
        return 1;
    fprintf(stderr, "tun_bridge: %s up\n", kiv_tun_bridge_name(b));
    int rc = 0;
    while (!g_stop) {
        if (kiv_tun_bridge_run(b, 1000) < 0) {
            rc = 1;
            break;
        }
    }
    KivTunBridgeStats st;
    kiv_tun_bridge_stats(b, &st);
    uint64_t dropped = st.foreign_sender;
    for (int i = 1; i < KIV_IP_CHECK_COUNT; i++)
        dropped += st.dropped[i];
    fprintf(stderr,
            "tun_bridge: %s: %llu packets in, %llu out, %llu datagrams refused, %llu send "
            "failures\n",
            kiv_tun_bridge_name(b), (unsigned long long)st.to_tun, (unsigned long long)st.to_udp,
            (unsigned long long)dropped, (unsigned long long)st.write_failed);
    kiv_tun_bridge_destroy(b);
    return rc;
}
