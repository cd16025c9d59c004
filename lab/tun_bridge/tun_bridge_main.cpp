// tun_bridge: runs the IP-in-UDP TUN bridge until SIGINT or SIGTERM.
//
//   tun_bridge --local ADDR:PORT [--peer ADDR:PORT] [--name IF] [--addr IP]
//              [--remote IP] [--mtu N]
//
// Without --peer the first datagram received binds the peer. Without
// --remote the far end gets an address of the bridge's own, which stands
// for whatever source address the peer's packets carry.

#include "platform/ip_checksum.h"
#include "platform/tun_bridge.h"
#include "support/command_line.h"
#include "support/endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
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

const char *const kProg = "tun_bridge";

void usage(FILE *to) {
    fprintf(to,
            "usage: %s --local ADDR:PORT [options]\n"
            "Runs the IP-in-UDP TUN bridge (needs CAP_NET_ADMIN) until SIGINT or SIGTERM.\n"
            "  -l, --local ADDR:PORT  the bridge's UDP socket (dotted IPv4)\n"
            "  -p, --peer ADDR:PORT   the far end (default: the first sender)\n"
            "  -n, --name IF          interface name (default: the kernel's)\n"
            "      --addr IP          the interface's address\n"
            "      --remote IP        the far end's address on the interface\n"
            "      --mtu N            interface MTU, 68 to 65535\n"
            "  -h, --help             this text\n"
            "      --version          the version\n",
            kProg);
}

} // namespace

int main(int argc, char **argv) {
    enum { kAddr = 0x200, kRemote, kMtu };
    static const option longs[] = {{"local", required_argument, nullptr, 'l'},
                                   {"peer", required_argument, nullptr, 'p'},
                                   {"name", required_argument, nullptr, 'n'},
                                   {"addr", required_argument, nullptr, kAddr},
                                   {"remote", required_argument, nullptr, kRemote},
                                   {"mtu", required_argument, nullptr, kMtu},
                                   KIV_CLI_HELP_OPTIONS,
                                   {nullptr, 0, nullptr, 0}};
    KivTunBridgeConfig cfg = {};
    cfg.udp_fd = -1;
    bool have_local = false;
    for (int c; (c = getopt_long(argc, argv, "l:p:n:h", longs, nullptr)) != -1;) {
        long v = 0;
        switch (c) {
        case 'l':
            if (!kivlab::parse_endpoint(optarg, &cfg.local))
                return kiv_cli_bad_value(kProg, "--local", optarg, "not ADDR:PORT");
            have_local = true;
            break;
        case 'p':
            if (!kivlab::parse_endpoint(optarg, &cfg.peer))
                return kiv_cli_bad_value(kProg, "--peer", optarg, "not ADDR:PORT");
            break;
        case 'n':
            if (!*optarg || strlen(optarg) >= IFNAMSIZ)
                return kiv_cli_bad_value(kProg, "--name", optarg, "1 to 15 characters");
            cfg.if_name = optarg;
            break;
        case kAddr:
            if (!parse_ip(optarg, &cfg.if_addr))
                return kiv_cli_bad_value(kProg, "--addr", optarg, "not a dotted IPv4 address");
            break;
        case kRemote:
            if (!parse_ip(optarg, &cfg.remote_addr))
                return kiv_cli_bad_value(kProg, "--remote", optarg, "not a dotted IPv4 address");
            break;
        case kMtu:
            if (kiv_cli_parse_long(optarg, 68, 65535, &v) != 0)
                return kiv_cli_bad_value(kProg, "--mtu", optarg, "68 to 65535");
            cfg.mtu = int(v);
            break;
            KIV_CLI_HELP_CASES(kProg, usage);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", kProg, argv[optind]);
        return kiv_cli_usage_error(kProg);
    }
    if (!have_local) {
        fprintf(stderr, "%s: --local is required\n", kProg);
        return kiv_cli_usage_error(kProg);
    }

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
