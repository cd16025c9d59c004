// kivview: the lab's viewer. Asks kivcloud for a camera, punches towards it
// or joins it on kivrelay, and runs one command over the session; or runs
// it on a stream tunnel given directly (--tunnel, --tunnel-fd):
//
//   kivview --cloud ADDR[:PORT] --camera ID [--version V] [--mode auto|p2p|relay]
//           [--user U] [--password-env VAR] [--timeout S] COMMAND
//   COMMAND: get PATH [-o FILE] [--repeat N] [--interval MS]
//            | proxy [--http PORT] [--rtsp PORT] | talk FILE
//
// A request the camera shows no sign of having had (no answer, no punch,
// not on the relay) is asked again, up to three requests in all.
//
// After the command one summary line goes to standard error. Exit statuses:
// 0 served; 2 bad command line; 3 camera unknown or offline (or no cloud
// answer); 4 punching failed and no relay allowed; 5 relay refused or
// unreachable; 6 the session ended early or answered badly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_line.h"
#include "support/endpoint.h"
#include "viewer/old_viewer.h"
#include "viewer/rendezvous_client.h"
#include "viewer/tunnel_paths.h"
#include "viewer/viewer.h"

namespace {

const char *const kProg = "kivview";

enum Exit {
    EXIT_SERVED = 0,
    EXIT_USAGE = 2,
    EXIT_CAMERA = 3,
    EXIT_NO_RELAY = 4,
    EXIT_RELAY = 5,
    EXIT_SESSION = 6,
};

ViewerProxy *g_proxy;
volatile sig_atomic_t g_stop;

// A running proxy stops cleanly; anything else ends at once (the bridge
// process follows by its parent-death signal, a namespace of ours goes
// with it), since a command cut short is a session ended early.
void on_signal(int) {
    g_stop = 1;
    if (g_proxy) {
        g_proxy->stop.store(true);
        return;
    }
    static const char line[] = "kivview: interrupted before the command was served\n";
    ssize_t w = write(2, line, sizeof line - 1);
    (void)w;
    _exit(6);
}

void usage(FILE *to) {
    fprintf(to,
            "usage: %s --cloud ADDR[:PORT] --camera ID [options] COMMAND\n"
            "The lab's viewer: reaches a camera through kivcloud, peer-to-peer or over kivrelay.\n"
            "  --cloud ADDR[:PORT]   the cloud server (dotted IPv4; viewer port, default 8766)\n"
            "  --camera ID           the camera's ID\n"
            "  --version V           the viewer's version, six digits (default 030000;\n"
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
            "  -h, --help            this text\n"
            "      --version         without a value after the options: the program's version\n"
            "Commands:\n"
            "  get PATH [-o FILE]    one GET of PATH; the body to FILE or standard output\n"
            "      [--repeat N] [--interval MS]\n"
            "                        older viewers: N GETs (1 to 1000) in the one session,\n"
            "                        MS apart (default 1000), each answer reported\n"
            "  proxy [--http PORT] [--rtsp PORT]\n"
            "                        local HTTP and RTSP ports (printed) until SIGINT/SIGTERM\n"
            "  talk FILE             send FILE as two-way audio\n"
            "Exit: 0 served, 2 bad command line, 3 camera unknown or offline, 4 punching\n"
            "failed and no relay allowed, 5 relay refused or unreachable, 6 session ended\n"
            "early or answered badly.\n",
            kProg);
}

struct Summary {
    std::string path = "none"; // until a path is chosen, a failure names none
    std::string version;
    std::string punch = "skipped";
    long punch_ms = 0;
    long first_byte_ms = 0;
    long bytes = 0;
};

// The summary line, then the end. The TCP engine's exit hook would write a
// line of its own to standard output, where a body may have gone; the
// engine has been shut down by then, so the hooks are skipped.
[[noreturn]] void finish(const Summary &s, int status) {
    fprintf(
        stderr, "kivview: path=%s version=%s punch=%s punch_ms=%ld first_byte_ms=%ld bytes=%ld\n",
        s.path.c_str(), s.version.c_str(), s.punch.c_str(), s.punch_ms, s.first_byte_ms, s.bytes);
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

std::string base64(const std::string &in) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = unsigned((unsigned char)in[i]) << 16 |
                     unsigned((unsigned char)in[i + 1]) << 8 | (unsigned char)in[i + 2];
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i < in.size()) {
        unsigned v = unsigned((unsigned char)in[i]) << 16;
        if (i + 1 < in.size())
            v |= unsigned((unsigned char)in[i + 1]) << 8;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The version as the camera reads it: three pairs of digits.
int version_number(const std::string &v) {
    return atoi(v.substr(0, 2).c_str()) * 10000 + atoi(v.substr(2, 2).c_str()) * 100 +
           atoi(v.substr(4, 2).c_str());
}

// A whole HTTP response: status, the length of its head, and whether the
// body is complete by its Content-Length (true when it has none).
struct HttpAnswer {
    int status = 0;
    size_t head = 0;
    long content_length = -1;
};

bool parse_http(const std::string &r, HttpAnswer *a) {
    size_t end = r.find("\r\n\r\n");
    if (r.compare(0, 5, "HTTP/") != 0 || end == std::string::npos)
        return false;
    size_t sp = r.find(' ');
    if (sp == std::string::npos || sp > end)
        return false;
    a->status = atoi(r.c_str() + sp + 1);
    a->head = end + 4;
    std::string lower = r.substr(0, end + 2);
    for (char &c : lower)
        c = char(tolower((unsigned char)c));
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos)
        a->content_length = atol(lower.c_str() + cl + 17);
    return a->status >= 100;
}

struct Options {
    sockaddr_in cloud{};
    std::string camera;
    std::string version = "030000";
    std::string mode = "auto";
    std::string user, password;
    bool have_user = false;
    bool engine = false;  // newer viewers peer-to-peer: our TCP engine even when root
    in_addr tunnel_addr{}; // newer viewers peer-to-peer: our TCP's address in the tunnel
    sockaddr_in tunnel{}; // a stream tunnel to connect to, without the cloud
    bool have_tunnel = false;
    int tunnel_fd = -1; // or one already connected
    int timeout_ms = 30000;
    std::string command;
    std::string path, out_file, talk_file;
    int repeat = 1, interval_ms = 1000;
    uint16_t http_port = 0, rtsp_port = 0;
};

// Writes the body of a complete response to the output; the exit status.
int deliver(const Options &o, const std::string &resp, Summary *s) {
    HttpAnswer a;
    if (!parse_http(resp, &a)) {
        fprintf(stderr, "kivview: the camera's answer is not an HTTP response (%zu bytes)\n",
                resp.size());
        return EXIT_SESSION;
    }
    std::string body = resp.substr(a.head);
    if (a.content_length >= 0 && long(body.size()) != a.content_length) {
        fprintf(stderr, "kivview: answer cut short: %zu of %ld body bytes\n", body.size(),
                a.content_length);
        return EXIT_SESSION;
    }
    FILE *f = o.out_file.empty() ? stdout : fopen(o.out_file.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "kivview: cannot write %s: %s\n", o.out_file.c_str(), strerror(errno));
        return EXIT_SESSION;
    }
    bool ok = fwrite(body.data(), 1, body.size(), f) == body.size();
    ok = (f == stdout ? fflush(f) == 0 : fclose(f) == 0) && ok;
    if (!ok) {
        fprintf(stderr, "kivview: writing the body failed\n");
        return EXIT_SESSION;
    }
    s->bytes = long(body.size());
    if (a.status < 200 || a.status > 299) {
        fprintf(stderr, "kivview: the camera answered %s\n",
                resp.substr(0, resp.find("\r\n")).c_str());
        return EXIT_SESSION;
    }
    return EXIT_SERVED;
}

bool read_whole(const std::string &path, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return true;
}

std::string auth_value(const Options &o) {
    return o.have_user ? "Basic " + base64(o.user + ":" + o.password) : std::string();
}

// A newer viewer's command over the stream tunnel on fd.
int run_tunnel(const Options &o, int fd, int64_t t0, Summary *s) {
    std::string err;
    if (o.command == "get") {
        std::string req = "GET " + o.path + " HTTP/1.1\r\nHost: camera\r\nUser-Agent: kivview\r\n";
        if (o.have_user)
            req += "Authorization: " + auth_value(o) + "\r\n";
        req += "Connection: close\r\n\r\n";
        std::string resp;
        if (viewer_http(fd, req, "kivview", &resp, o.timeout_ms, &err) != 0) {
            fprintf(stderr, "kivview: the session ended early: %s\n", err.c_str());
            return EXIT_SESSION;
        }
        s->first_byte_ms = long(viewer_now_ms() - t0);
        // A large answer may come in several frames.
        HttpAnswer a;
        while (parse_http(resp, &a) && a.content_length >= 0 &&
               long(resp.size() - a.head) < a.content_length) {
            ViewerFrame f;
            if (viewer_read_frame(fd, &f, o.timeout_ms, &err) != 1)
                break;
            if (f.type == VIEWER_HTTP && f.session_id == "kivview")
                resp += f.payload;
        }
        return deliver(o, resp, s);
    }
    if (o.command == "talk") {
        std::string audio, reply;
        if (!read_whole(o.talk_file, &audio) || audio.empty()) {
            fprintf(stderr, "kivview: cannot read %s, or it is empty\n", o.talk_file.c_str());
            return EXIT_SESSION;
        }
        int r = viewer_talk(fd, "kivview-talk", "/cgi-bin/talk.cgi", audio, 1024, 20, &reply, &err);
        s->first_byte_ms = long(viewer_now_ms() - t0);
        if (r != 0) {
            fprintf(stderr, "kivview: talk ended early: %s\n",
                    r == 1 ? "the camera closed the audio connection" : err.c_str());
            return EXIT_SESSION;
        }
        s->bytes = long(audio.size());
        return EXIT_SERVED;
    }
    ViewerProxy proxy;
    if (viewer_proxy_open(&proxy, fd, o.http_port, o.rtsp_port) != 0) {
        fprintf(stderr, "kivview: cannot open the local ports: %s\n", strerror(errno));
        return EXIT_SESSION;
    }
    g_proxy = &proxy;
    if (g_stop)
        proxy.stop.store(true);
    printf("HTTP %u\nRTSP %u\n", proxy.http_port, proxy.rtsp_port);
    fflush(stdout);
    int r = viewer_proxy_run(&proxy);
    g_proxy = nullptr;
    viewer_proxy_close(&proxy);
    s->bytes = proxy.bytes_received.load();
    if (int64_t first = proxy.first_answer_ms.load())
        s->first_byte_ms = long(first - t0);
    if (r != 0) {
        fprintf(stderr, "kivview: the session ended early: %s\n", proxy.end_reason.c_str());
        return EXIT_SESSION;
    }
    return EXIT_SERVED;
}

// How often a viewer asks for a camera that does not show itself, and how
// long each but the last attempt waits for it: far longer than a camera on
// any link we meet takes to answer, join the relay or punch back.
constexpr int kAttempts = 3;
constexpr int kCameraShowsMs = 5000;

// The camera's punching window as it runs it: its opening, then
// punchingtime (its default when the request's is not above 0); a little
// more so that its decision is made before the session starts.
int camera_window_ms(const CloudGo &go) {
    return (go.punchingtime > 0 ? go.punchingtime : 2000) + 100 + 300;
}

std::string start_message() {
    return "<param><code value=\"1080\" /><media value=\"4\" /></param>";
}

// One of an older viewer's repeated GETs answered: the body goes out, and
// with --repeat each answer is reported, so that a watcher knows how far
// the session got.
int delivered(const Options &o, int i, const std::string &payload, int64_t t0, Summary *s) {
    if (i == 1)
        s->first_byte_ms = long(viewer_now_ms() - t0);
    int status = deliver(o, payload, s);
    if (status == EXIT_SERVED && o.repeat > 1) {
        fprintf(stderr, "kivview: answer %d of %d: %ld bytes\n", i, o.repeat, s->bytes);
        fflush(stderr);
    }
    return status;
}

// An older viewer's get over the relay framing.
int run_old_relay(const Options &o, int fd, int64_t t0, Summary *s) {
    old_viewer::RelayViewer v{fd};
    if (!v.send_frame(start_message())) {
        fprintf(stderr, "kivview: the session ended early (no start)\n");
        return EXIT_SESSION;
    }
    int status = EXIT_SESSION;
    for (int i = 1; i <= o.repeat; ++i) {
        if (i > 1)
            usleep(useconds_t(o.interval_ms) * 1000);
        old_viewer::Answer a;
        if (!v.send_frame(old_viewer::cgi_msg(o.path, auth_value(o))) ||
            !v.read_answer(&a, o.timeout_ms / 1000)) {
            fprintf(stderr, "kivview: the session ended early (no answer to request %d)\n", i);
            return EXIT_SESSION;
        }
        if ((status = delivered(o, i, a.payload, t0, s)) != EXIT_SERVED)
            break;
    }
    return status;
}

// An older viewer's get over our engine: control connection to the
// camera's 65432, the camera's data connection to our 65433.
int run_old_p2p(const Options &o, int udp_fd, const sockaddr_in &camera, int64_t t0, Summary *s) {
    old_viewer::P2pViewer v;
    int status = EXIT_SESSION;
    if (v.start(udp_fd, camera, o.timeout_ms) != 0) {
        fprintf(stderr, "kivview: no control connection to the camera over the TCP engine\n");
    } else if (!v.send_ctrl(start_message()) || v.accept_data() != 0) {
        fprintf(stderr, "kivview: the camera opened no data connection\n");
    } else {
        for (int i = 1; i <= o.repeat; ++i) {
            // The transport keeps running between requests, as a viewer's
            // event loop would.
            if (i > 1)
                v.run_for(o.interval_ms);
            old_viewer::Answer a;
            if (!v.send_ctrl(old_viewer::cgi_msg(o.path, auth_value(o))) || !v.read_answer(&a)) {
                fprintf(stderr, "kivview: the session ended early (no answer to request %d)\n", i);
                status = EXIT_SESSION;
                break;
            }
            if ((status = delivered(o, i, a.payload, t0, s)) != EXIT_SERVED)
                break;
        }
    }
    v.finish();
    return status;
}

// The UDP socket the viewer asks and punches from, on the address that
// leads to the cloud server.
int viewer_socket(const sockaddr_in &cloud) {
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (probe < 0 ||
        connect(probe, reinterpret_cast<const sockaddr *>(&cloud), sizeof cloud) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        if (probe >= 0)
            close(probe);
        return -1;
    }
    close(probe);
    local.sin_port = 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

int parse_command(int argc, char **argv, Options *o) {
    if (optind >= argc) {
        fprintf(stderr, "%s: no command given (get, proxy or talk)\n", kProg);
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
    if (o->command == "get") {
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
                    return kiv_cli_bad_value(kProg, "--interval", optarg,
                                             "0 to 600000 milliseconds");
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
    if (o->command == "proxy") {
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
    if (o->command == "talk") {
        if (argc != 2) {
            fprintf(stderr, "%s: talk takes exactly one FILE\n", kProg);
            return kiv_cli_usage_error(kProg);
        }
        o->talk_file = argv[1];
        return 0;
    }
    fprintf(stderr, "%s: unknown command '%s' (get, proxy or talk)\n", kProg, o->command.c_str());
    return kiv_cli_usage_error(kProg);
}

} // namespace

int main(int argc, char **argv) {
    enum {
        kCloud = 0x200,
        kCamera,
        kVersionValue,
        kMode,
        kUser,
        kPasswordEnv,
        kTimeout,
        kEngine,
        kTunnel,
        kTunnelFd,
        kTunnelAddr
    };
    // "--version" alone prints the program's version; with a value it is
    // the viewer's version for the camera.
    static const option longs[] = {{"cloud", required_argument, nullptr, kCloud},
                                   {"camera", required_argument, nullptr, kCamera},
                                   {"version", optional_argument, nullptr, kVersionValue},
                                   {"mode", required_argument, nullptr, kMode},
                                   {"user", required_argument, nullptr, kUser},
                                   {"password-env", required_argument, nullptr, kPasswordEnv},
                                   {"timeout", required_argument, nullptr, kTimeout},
                                   {"engine", no_argument, nullptr, kEngine},
                                   {"tunnel", required_argument, nullptr, kTunnel},
                                   {"tunnel-fd", required_argument, nullptr, kTunnelFd},
                                   {"tunnel-addr", required_argument, nullptr, kTunnelAddr},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    Options o;
    inet_pton(AF_INET, kViewerTunnelAddr, &o.tunnel_addr);
    bool have_cloud = false;
    for (int c; (c = getopt_long(argc, argv, "+h", longs, nullptr)) != -1;) {
        long v = 0;
        switch (c) {
        case kCloud: {
            std::string t = optarg;
            if (t.find(':') == std::string::npos)
                t += ":8766";
            if (!kivlab::parse_endpoint(t.c_str(), &o.cloud) || o.cloud.sin_port == 0 ||
                ntohs(o.cloud.sin_port) == 65535)
                return kiv_cli_bad_value(kProg, "--cloud", optarg,
                                         "dotted IPv4 address, optionally :PORT 1 to 65534");
            have_cloud = true;
            break;
        }
        case kCamera:
            o.camera = optarg;
            if (o.camera.empty() || o.camera.size() > 64 ||
                o.camera.find_first_of(" \t\r\n=") != std::string::npos)
                return kiv_cli_bad_value(kProg, "--camera", optarg,
                                         "1 to 64 characters without spaces or '='");
            break;
        case kVersionValue: {
            // getopt_long takes a value of an optional argument only when
            // written --version=V; accept the separate form as well.
            const char *val = optarg;
            if (!val && optind < argc && argv[optind][0] >= '0' && argv[optind][0] <= '9')
                val = argv[optind++];
            if (!val) {
                printf("%s %s\n", kProg, KIV_VERSION);
                return 0;
            }
            std::string t = val;
            if (t.size() != 6 || t.find_first_not_of("0123456789") != std::string::npos)
                return kiv_cli_bad_value(kProg, "--version", val, "six digits, e.g. 030000");
            o.version = t;
            break;
        }
        case kMode:
            o.mode = optarg;
            if (o.mode != "auto" && o.mode != "p2p" && o.mode != "relay")
                return kiv_cli_bad_value(kProg, "--mode", optarg, "auto, p2p or relay");
            break;
        case kUser:
            o.user = optarg;
            o.have_user = true;
            if (o.user.find(':') != std::string::npos)
                return kiv_cli_bad_value(kProg, "--user", optarg, "a name without ':'");
            break;
        case kPasswordEnv: {
            const char *p = getenv(optarg);
            if (!p)
                return kiv_cli_bad_value(kProg, "--password-env", optarg,
                                         "no such environment variable");
            o.password = p;
            break;
        }
        case kTimeout:
            if (kiv_cli_parse_long(optarg, 1, 3600, &v) != 0)
                return kiv_cli_bad_value(kProg, "--timeout", optarg, "1 to 3600 seconds");
            o.timeout_ms = int(v * 1000);
            break;
        case kEngine:
            o.engine = true;
            break;
        case kTunnel:
            if (!kivlab::parse_endpoint(optarg, &o.tunnel) || o.tunnel.sin_port == 0)
                return kiv_cli_bad_value(kProg, "--tunnel", optarg, "dotted IPv4 ADDR:PORT");
            o.have_tunnel = true;
            break;
        case kTunnelFd:
            if (kiv_cli_parse_long(optarg, 0, 1 << 20, &v) != 0)
                return kiv_cli_bad_value(kProg, "--tunnel-fd", optarg, "a descriptor number");
            o.tunnel_fd = int(v);
            break;
        case kTunnelAddr:
            if (inet_pton(AF_INET, optarg, &o.tunnel_addr) != 1)
                return kiv_cli_bad_value(kProg, "--tunnel-addr", optarg, "dotted IPv4 address");
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            return kiv_cli_usage_error(kProg);
        }
    }
    const bool direct = o.have_tunnel || o.tunnel_fd >= 0;
    if (direct ? (have_cloud || !o.camera.empty() || (o.have_tunnel && o.tunnel_fd >= 0))
               : (!have_cloud || o.camera.empty())) {
        fprintf(stderr, "%s: give --cloud and --camera, or one of --tunnel and --tunnel-fd\n",
                kProg);
        return kiv_cli_usage_error(kProg);
    }
    if (int r = parse_command(argc, argv, &o); r != 0)
        return r;
    const bool newer = version_number(o.version) >= 30000;
    if (!newer && o.command != "get") {
        fprintf(stderr, "%s: %s needs a viewer version of 030000 or later (older viewers: get)\n",
                kProg, o.command.c_str());
        return EXIT_USAGE;
    }
    if (newer && o.repeat > 1) {
        fprintf(stderr,
                "%s: --repeat is for older viewers (newer ones: several requests through "
                "proxy)\n",
                kProg);
        return EXIT_USAGE;
    }

    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Summary s;
    s.version = o.version;
    if (direct) {
        // The tunnel's far end is the camera's already: no rendezvous.
        s.path = "direct";
        const int64_t t0 = viewer_now_ms();
        int fd = o.tunnel_fd;
        if (o.have_tunnel) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 ||
                connect(fd, reinterpret_cast<const sockaddr *>(&o.tunnel), sizeof o.tunnel) != 0) {
                fprintf(stderr, "kivview: tunnel %s: %s\n", endpoint_text(o.tunnel).c_str(),
                        strerror(errno));
                finish(s, EXIT_SESSION);
            }
        }
        int status = newer ? run_tunnel(o, fd, t0, &s) : EXIT_USAGE;
        if (!newer)
            fprintf(stderr, "kivview: a tunnel needs a viewer version of 030000 or later\n");
        close(fd);
        finish(s, status);
    }
    int udp = viewer_socket(o.cloud);
    if (udp < 0) {
        fprintf(stderr, "kivview: no UDP socket towards %s: %s\n", endpoint_text(o.cloud).c_str(),
                strerror(errno));
        finish(s, EXIT_CAMERA);
    }
    const int64_t t0 = viewer_now_ms();
    CloudGo go;
    std::string why;
    bool p2p = false, relay_allowed = false;
    sockaddr_in camera{};
    int relay_fd = -1;
    // One lost datagram on the way (the request to the camera, or its
    // answer to the server) loses the whole exchange, and the camera takes
    // a request only once. While the camera has not shown itself at all,
    // the viewer asks again, a few times, each with a shorter wait.
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt == kAttempts;
        const int wait_ms = last ? o.timeout_ms : std::min(o.timeout_ms, kCameraShowsMs);
        auto again = [&](const char *what) {
            fprintf(stderr, "kivview: %s; asking again (%d of %d)\n", what, attempt + 1, kAttempts);
        };
        CloudAskResult asked = cloud_ask(udp, o.cloud, o.camera, o.version, o.mode == "relay",
                                         o.timeout_ms, &go, &why);
        if (asked != CLOUD_GO) {
            fprintf(stderr, "kivview: camera %s: %s\n", o.camera.c_str(),
                    asked == CLOUD_UNKNOWN   ? "unknown to the cloud server"
                    : asked == CLOUD_OFFLINE ? "offline"
                                             : why.c_str());
            close(udp);
            finish(s, asked == CLOUD_ERROR ? EXIT_SESSION : EXIT_CAMERA);
        }
        relay_allowed = go.relaytype != 0 && o.mode != "p2p";
        const int64_t tgo = viewer_now_ms();
        p2p = false;
        s.punch = "skipped";
        s.punch_ms = 0;
        camera = go.samelan ? go.camlan : go.camera;
        if (go.gen == 1) {
            // The camera answers the server and opens its side with one
            // punch; its endpoint for the session comes back as PEER.
            if (cloud_wait_peer(udp, go.relayid, wait_ms, &camera) != 0) {
                if (!last) {
                    again("the camera did not answer the request");
                    continue;
                }
                fprintf(stderr, "kivview: the camera did not answer the request\n");
                close(udp);
                finish(s, EXIT_SESSION);
            }
            s.punch_ms = long(viewer_now_ms() - tgo);
            p2p = go.natweight < 7;
            s.punch = p2p ? "ok" : "skipped";
            if (p2p && o.mode == "relay") {
                fprintf(stderr, "kivview: the camera takes the direct path for this request; "
                                "--mode relay cannot be met\n");
                close(udp);
                finish(s, EXIT_RELAY);
            }
        } else if (go.natweight >= 7 || o.mode == "relay") {
            // The camera goes to the relay at once, or (not answered) after
            // its window.
            if (relay_allowed && go.natweight < 7) {
                punch_v2(udp, go.relayid, camera_window_ms(go), false, &camera);
                s.punch_ms = long(viewer_now_ms() - tgo);
            }
        } else {
            bool heard = false;
            bool ok = punch_v2(udp, go.relayid, camera_window_ms(go), true, &camera, &heard);
            s.punch_ms = long(viewer_now_ms() - tgo);
            s.punch = ok ? "ok" : "failed";
            p2p = ok;
            // Not a word from the camera, and no relay to fall back to:
            // the request may never have reached it.
            if (!ok && !heard && !relay_allowed && !last) {
                again("no punch came from the camera");
                continue;
            }
        }
        if (!p2p && !relay_allowed) {
            fprintf(stderr, "kivview: %s and %s\n",
                    go.natweight >= 7     ? "the cloud server sends this camera to the relay"
                    : s.punch == "failed" ? "punching failed"
                                          : "--mode relay does not punch",
                    go.relaytype == 0 ? "the request forbids the relay" : "--mode p2p forbids it");
            close(udp);
            finish(s, EXIT_NO_RELAY);
        }
        if (!p2p) {
            RelayJoinResult j = relay_join(go.relay, go.relayid, wait_ms, &relay_fd, &why);
            if (j == RELAY_NO_CAMERA && !last) {
                again("the camera did not come to the relay");
                continue;
            }
            if (j != RELAY_JOINED) {
                s.path = "relay";
                fprintf(stderr, "kivview: %s\n", why.c_str());
                close(udp);
                finish(s, EXIT_RELAY);
            }
        }
        break;
    }

    int status;
    if (p2p) {
        s.path = "p2p";
        if (!newer) {
            status = run_old_p2p(o, udp, camera, t0, &s);
        } else {
            TunnelPath tp;
            int r = geteuid() == 0 && !o.engine
                        ? tunnel_path_tun(&tp, udp, camera, o.tunnel_addr, o.timeout_ms)
                        : tunnel_path_engine(&tp, udp, camera, o.tunnel_addr, o.timeout_ms);
            // The engine installs its own handlers; ours stay in charge.
            sigaction(SIGINT, &sa, nullptr);
            sigaction(SIGTERM, &sa, nullptr);
            if (r != 0) {
                fprintf(stderr, "kivview: %s\n", tp.why.c_str());
                status = EXIT_SESSION;
            } else {
                status = run_tunnel(o, tp.fd, t0, &s);
            }
            tunnel_path_close(&tp);
        }
    } else {
        s.path = "relay";
        status = newer ? run_tunnel(o, relay_fd, t0, &s) : run_old_relay(o, relay_fd, t0, &s);
        close(relay_fd);
    }
    close(udp);
    finish(s, status);
}
