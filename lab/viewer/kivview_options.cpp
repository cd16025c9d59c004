#include "viewer/kivview_options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/command_line.h"
#include "support/endpoint.h"
#include "viewer/tunnel_paths.h"

namespace kivview {

namespace {

const char *const kProg = "kivview";

enum {
    kCloud = 0x200,
    kCamera,
    kViewerVersion,
    kMode,
    kUser,
    kPasswordEnv,
    kTimeout,
    kEngine,
    kTunnel,
    kTunnelFd,
    kTunnelAddr
};

void usage(FILE *to) {
    fprintf(to,
            "usage: %s --cloud ADDR[:PORT] --camera ID [options] COMMAND\n"
            "The lab's viewer: reaches a camera through kivcloud, peer-to-peer or over kivrelay.\n"
            "  --cloud ADDR[:PORT]   the cloud server (dotted IPv4; viewer port, default 8766)\n"
            "  --camera ID           the camera's ID\n"
            "  --viewer-version V    the viewer's version, six digits (default 030000;\n"
            "                        below 030000: an older viewer)\n"
            "  --mode auto|p2p|relay the path to take (default auto: punch, else relay;\n"
            "                        relay: the mapping probe shows the server a changing port,\n"
            "                        which sends the camera to the relay at once)\n"
            "  --user U              user for the camera's web server\n"
            "  --password-env VAR    take that user's password from environment variable VAR\n"
            "  --timeout S           limit of each wait, 1 to 3600 seconds (default 30)\n"
            "  --tunnel ADDR:PORT    instead of --cloud and --camera: connect to a camera's\n"
            "                        stream tunnel there (newer viewers; path=direct)\n"
            "  --tunnel-fd N         likewise with the connected descriptor N\n"
            "  --engine              newer viewers peer-to-peer: our TCP engine, also when\n"
            "                        root (else the kernel's TCP over a TUN bridge)\n"
            "  --tunnel-addr IP      newer viewers peer-to-peer: our TCP's address inside the\n"
            "                        tunnel (default 10.77.0.2)\n"
            "  -v, --verbose         also the session codec's and the transport's lines\n"
            "  -h, --help            this text\n"
            "      --version         the program's version\n"
            "Commands:\n"
            "  get PATH [-o FILE]    one GET of PATH; the body to FILE or standard output\n"
            "      [--repeat N] [--interval MS]\n"
            "                        older viewers: N GETs (1 to 1000) in the one session,\n"
            "                        MS apart (default 1000), each answer reported\n"
            "  proxy [--http PORT] [--rtsp PORT]\n"
            "                        local HTTP and RTSP ports (printed) until SIGINT/SIGTERM\n"
            "  talk FILE             send FILE as two-way audio\n"
            "  admin REQUEST [-o FILE]\n"
            "                        older viewers: REQUEST (printable text) as an admin\n"
            "                        request for the camera's plugin; its answer to FILE\n"
            "                        or standard output\n"
            "Exit: 0 served, 2 bad command line, 3 camera unknown or offline, 4 punching\n"
            "failed and no relay allowed, 5 relay refused or unreachable, 6 session ended\n"
            "early or answered badly.\n",
            kProg);
}

// get PATH [-o FILE] [--repeat N] [--interval MS]
int parse_get(int argc, char **argv, Options *o) {
    enum { kRepeat = 0x300, kInterval };
    static const option longs[] = {{"output", required_argument, nullptr, 'o'},
                                   {"repeat", required_argument, nullptr, kRepeat},
                                   {"interval", required_argument, nullptr, kInterval},
                                   {nullptr, 0, nullptr, 0}};
    // Options may follow the path (get /snapshot.jpg -o FILE): a path
    // begins with '/', so it is never taken for one.
    for (int c; (c = getopt_long(argc, argv, "o:", longs, nullptr)) != -1;) {
        long v = 0;
        if (c == 'o') {
            o->out_file = optarg;
        } else if (c == kRepeat) {
            if (kiv_cli_parse_long(optarg, 1, 1000, &v) != 0)
                return kiv_cli_bad_value(kProg, "--repeat", optarg, "1 to 1000");
            o->repeat = int(v);
        } else if (c == kInterval) {
            if (kiv_cli_parse_long(optarg, 0, 600000, &v) != 0)
                return kiv_cli_bad_value(kProg, "--interval", optarg, "0 to 600000 milliseconds");
            o->interval_ms = int(v);
        } else {
            return kiv_cli_usage_error(kProg);
        }
    }
    if (optind + 1 != argc) {
        fprintf(stderr, "%s: get takes exactly one PATH\n", kProg);
        return kiv_cli_usage_error(kProg);
    }
    o->path = argv[optind];
    bool printable = true;
    for (unsigned char ch : o->path)
        printable = printable && ch > 0x20 && ch != 0x7f;
    // The path goes into a request line as it stands.
    if (o->path.empty() || o->path[0] != '/' || !printable)
        return kiv_cli_bad_value(kProg, "get", o->path.c_str(),
                                 "a path beginning '/' without spaces or control characters");
    if (o->path.size() > 1000)
        return kiv_cli_bad_value(kProg, "get", "PATH", "at most 1000 characters");
    return 0;
}

// proxy [--http PORT] [--rtsp PORT]
int parse_proxy(int argc, char **argv, Options *o) {
    enum { kHttp = 0x300, kRtsp };
    static const option longs[] = {{"http", required_argument, nullptr, kHttp},
                                   {"rtsp", required_argument, nullptr, kRtsp},
                                   {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "+", longs, nullptr)) != -1;) {
        long v = 0;
        if (c != kHttp && c != kRtsp)
            return kiv_cli_usage_error(kProg);
        if (kiv_cli_parse_long(optarg, 0, 65535, &v) != 0)
            return kiv_cli_bad_value(kProg, c == kHttp ? "--http" : "--rtsp", optarg,
                                     "a port 0 to 65535");
        (c == kHttp ? o->http_port : o->rtsp_port) = uint16_t(v);
    }
    if (optind != argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", kProg, argv[optind]);
        return kiv_cli_usage_error(kProg);
    }
    return 0;
}

// talk FILE
int parse_talk(int argc, char **argv, Options *o) {
    if (argc != 2) {
        fprintf(stderr, "%s: talk takes exactly one FILE\n", kProg);
        return kiv_cli_usage_error(kProg);
    }
    o->talk_file = argv[1];
    return 0;
}

// admin REQUEST [-o FILE]
int parse_admin(int argc, char **argv, Options *o) {
    static const option longs[] = {{"output", required_argument, nullptr, 'o'},
                                   {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "o:", longs, nullptr)) != -1;) {
        if (c != 'o')
            return kiv_cli_usage_error(kProg);
        o->out_file = optarg;
    }
    if (optind + 1 != argc) {
        fprintf(stderr, "%s: admin takes exactly one REQUEST\n", kProg);
        return kiv_cli_usage_error(kProg);
    }
    o->admin = argv[optind];
    bool printable = !o->admin.empty();
    for (unsigned char ch : o->admin)
        printable = printable && ch >= 0x20 && ch != 0x7f;
    // The camera takes requests of up to 1024 bytes, 10 of them the head.
    if (!printable || o->admin.size() > 1014)
        return kiv_cli_bad_value(kProg, "admin", "REQUEST", "1 to 1014 printable characters");
    return 0;
}

int parse_command(int argc, char **argv, Options *o) {
    if (optind >= argc) {
        fprintf(stderr, "%s: no command given (get, proxy, talk or admin)\n", kProg);
        return kiv_cli_usage_error(kProg);
    }
    o->command = argv[optind];
    // The command's own options, scanned afresh (optind 0 restarts getopt).
    std::vector<char *> sub = {const_cast<char *>(kProg)};
    for (int i = optind + 1; i < argc; ++i)
        sub.push_back(argv[i]);
    sub.push_back(nullptr);
    argc = int(sub.size()) - 1;
    argv = sub.data();
    optind = 0;
    if (o->command == "get")
        return parse_get(argc, argv, o);
    if (o->command == "proxy")
        return parse_proxy(argc, argv, o);
    if (o->command == "talk")
        return parse_talk(argc, argv, o);
    if (o->command == "admin")
        return parse_admin(argc, argv, o);
    fprintf(stderr, "%s: unknown command '%s' (get, proxy, talk or admin)\n", kProg,
            o->command.c_str());
    return kiv_cli_usage_error(kProg);
}

// One option of the command line: -1 to go on, else the status to exit
// with.
int take_option(int c, Options *o, bool *have_cloud) {
    long v = 0;
    switch (c) {
    case kCloud: {
        std::string t = optarg;
        if (t.find(':') == std::string::npos)
            t += ":8766";
        if (!kivlab::parse_endpoint(t.c_str(), &o->cloud) || o->cloud.sin_port == 0 ||
            ntohs(o->cloud.sin_port) == 65535)
            return kiv_cli_bad_value(kProg, "--cloud", optarg,
                                     "dotted IPv4 address, optionally :PORT 1 to 65534");
        *have_cloud = true;
        return -1;
    }
    case kCamera:
        o->camera = optarg;
        if (o->camera.empty() || o->camera.size() > 64 ||
            o->camera.find_first_of(" \t\r\n=") != std::string::npos)
            return kiv_cli_bad_value(kProg, "--camera", optarg,
                                     "1 to 64 characters without spaces or '='");
        return -1;
    case kViewerVersion: {
        std::string t = optarg;
        if (t.size() != 6 || t.find_first_not_of("0123456789") != std::string::npos)
            return kiv_cli_bad_value(kProg, "--viewer-version", optarg, "six digits, e.g. 030000");
        o->version = t;
        return -1;
    }
    case kMode: {
        const std::string m = optarg;
        if (m != "auto" && m != "p2p" && m != "relay")
            return kiv_cli_bad_value(kProg, "--mode", optarg, "auto, p2p or relay");
        o->mode = m == "p2p" ? Mode::P2P : m == "relay" ? Mode::RELAY : Mode::AUTO;
        return -1;
    }
    case kUser:
        o->user = optarg;
        o->have_user = true;
        if (o->user.find(':') != std::string::npos)
            return kiv_cli_bad_value(kProg, "--user", optarg, "a name without ':'");
        return -1;
    case kPasswordEnv: {
        const char *p = getenv(optarg);
        if (!p)
            return kiv_cli_bad_value(kProg, "--password-env", optarg,
                                     "no such environment variable");
        o->password = p;
        return -1;
    }
    case kTimeout:
        if (kiv_cli_parse_long(optarg, 1, 3600, &v) != 0)
            return kiv_cli_bad_value(kProg, "--timeout", optarg, "1 to 3600 seconds");
        o->timeout_ms = int(v * 1000);
        return -1;
    case kEngine:
        o->engine = true;
        return -1;
    case kTunnel:
        if (!kivlab::parse_endpoint(optarg, &o->tunnel) || o->tunnel.sin_port == 0)
            return kiv_cli_bad_value(kProg, "--tunnel", optarg, "dotted IPv4 ADDR:PORT");
        o->have_tunnel = true;
        return -1;
    case kTunnelFd:
        if (kiv_cli_parse_long(optarg, 0, 1 << 20, &v) != 0)
            return kiv_cli_bad_value(kProg, "--tunnel-fd", optarg, "a descriptor number");
        o->tunnel_fd = int(v);
        return -1;
    case kTunnelAddr:
        if (inet_pton(AF_INET, optarg, &o->tunnel_addr) != 1)
            return kiv_cli_bad_value(kProg, "--tunnel-addr", optarg, "dotted IPv4 address");
        return -1;
    case 'v':
        o->verbose = true;
        return -1;
        KIV_CLI_HELP_CASES(kProg, usage);
    }
}

} // namespace

// The version as the camera reads it: three pairs of digits.
int version_number(const std::string &v) {
    return atoi(v.substr(0, 2).c_str()) * 10000 + atoi(v.substr(2, 2).c_str()) * 100 +
           atoi(v.substr(4, 2).c_str());
}

int parse_options(int argc, char **argv, Options *o) {
    static const option longs[] = {{"cloud", required_argument, nullptr, kCloud},
                                   {"camera", required_argument, nullptr, kCamera},
                                   {"viewer-version", required_argument, nullptr, kViewerVersion},
                                   {"mode", required_argument, nullptr, kMode},
                                   {"user", required_argument, nullptr, kUser},
                                   {"password-env", required_argument, nullptr, kPasswordEnv},
                                   {"timeout", required_argument, nullptr, kTimeout},
                                   {"engine", no_argument, nullptr, kEngine},
                                   {"tunnel", required_argument, nullptr, kTunnel},
                                   {"tunnel-fd", required_argument, nullptr, kTunnelFd},
                                   {"tunnel-addr", required_argument, nullptr, kTunnelAddr},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   KIV_CLI_HELP_OPTIONS,
                                   {nullptr, 0, nullptr, 0}};
    inet_pton(AF_INET, kViewerTunnelAddr, &o->tunnel_addr);
    bool have_cloud = false;
    for (int c; (c = getopt_long(argc, argv, "+hv", longs, nullptr)) != -1;)
        if (int r = take_option(c, o, &have_cloud); r >= 0)
            return r;
    if (o->direct() ? (have_cloud || !o->camera.empty() || (o->have_tunnel && o->tunnel_fd >= 0))
                    : (!have_cloud || o->camera.empty())) {
        fprintf(stderr, "%s: give --cloud and --camera, or one of --tunnel and --tunnel-fd\n",
                kProg);
        return kiv_cli_usage_error(kProg);
    }
    if (int r = parse_command(argc, argv, o); r != 0)
        return r;
    const bool newer = newer_viewer(*o);
    if (!newer && o->command != "get" && o->command != "admin") {
        fprintf(stderr,
                "%s: %s needs a viewer version of 030000 or later (older viewers: get, admin)\n",
                kProg, o->command.c_str());
        return EXIT_USAGE;
    }
    if (newer && o->command == "admin") {
        fprintf(stderr, "%s: admin is for older viewers (a viewer version below 030000)\n", kProg);
        return EXIT_USAGE;
    }
    if (newer && o->repeat > 1) {
        fprintf(stderr,
                "%s: --repeat is for older viewers (newer ones: several requests through "
                "proxy)\n",
                kProg);
        return EXIT_USAGE;
    }
    return -1;
}

} // namespace kivview
