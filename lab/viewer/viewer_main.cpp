// kiv-viewer: the viewer's end of a stream tunnel, as a command.
//
//   kiv-viewer (--connect ADDR:PORT | --listen PORT | --fd N)
//              [--http-port P] [--rtsp-port P] [--keepalive-ms MS]
//              [--talk FILE [--talk-path PATH]]
//
// Prints "HTTP <port>" and "RTSP <port>" once the local ports listen; then
// curl http://127.0.0.1:<http port>/snapshot.jpg or
// ffprobe -rtsp_transport tcp rtsp://127.0.0.1:<rtsp port>/stream1 reach
// the camera through the tunnel. --talk first sends FILE as two-way audio
// (to PATH, default /cgi-bin/talk.cgi) in frames of 1024 bytes every 20 ms
// (about 400 kbit/s). Ends on SIGINT/SIGTERM or when the tunnel
// ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "command_line.h"
#include "endpoint.h"
#include "viewer/viewer.h"

static ViewerProxy *g_proxy;
static const char *const kProg = "kiv-viewer";

static void on_signal(int) {
    if (g_proxy)
        g_proxy->stop.store(true);
}

static void usage(FILE *to) {
    fprintf(to,
            "usage: %s (--connect ADDR:PORT | --listen PORT | --fd N) [options]\n"
            "The viewer's end of a stream tunnel: prints its local HTTP and RTSP ports.\n"
            "  -c, --connect ADDR:PORT  connect to the camera's tunnel (dotted IPv4)\n"
            "  -l, --listen PORT        accept one tunnel connection on 127.0.0.1:PORT\n"
            "      --fd N               use the connected descriptor N\n"
            "      --http-port P        local HTTP port (default: any free one)\n"
            "      --rtsp-port P        local RTSP port (default: any free one)\n"
            "      --keepalive-ms MS    keep-alive period (default 10000)\n"
            "      --talk FILE          first send FILE as two-way audio\n"
            "      --talk-path PATH     where to (default /cgi-bin/talk.cgi)\n"
            "  -h, --help               this text\n"
            "      --version            the version\n",
            kProg);
}

int main(int argc, char **argv) {
    enum { kFd = 0x200, kHttpPort, kRtspPort, kKeepalive, kTalk, kTalkPath };
    static const option longs[] = {{"connect", required_argument, nullptr, 'c'},
                                   {"listen", required_argument, nullptr, 'l'},
                                   {"fd", required_argument, nullptr, kFd},
                                   {"http-port", required_argument, nullptr, kHttpPort},
                                   {"rtsp-port", required_argument, nullptr, kRtspPort},
                                   {"keepalive-ms", required_argument, nullptr, kKeepalive},
                                   {"talk", required_argument, nullptr, kTalk},
                                   {"talk-path", required_argument, nullptr, kTalkPath},
                                   KIV_CLI_HELP_OPTIONS,
                                   {nullptr, 0, nullptr, 0}};
    sockaddr_in connect_to{};
    bool have_connect = false;
    int fd = -1;
    int listen_port = -1;
    uint16_t http_port = 0, rtsp_port = 0;
    int keepalive_ms = 10000;
    std::string talk_file, talk_path = "/cgi-bin/talk.cgi";
    for (int c; (c = getopt_long(argc, argv, "c:l:h", longs, nullptr)) != -1;) {
        long v = 0;
        switch (c) {
        case 'c':
            if (!kivlab::parse_endpoint(optarg, &connect_to))
                return kiv_cli_bad_value(kProg, "--connect", optarg, "not ADDR:PORT");
            have_connect = true;
            break;
        case 'l':
            if (kiv_cli_parse_long(optarg, 0, 65535, &v) != 0)
                return kiv_cli_bad_value(kProg, "--listen", optarg, "a port 0 to 65535");
            listen_port = int(v);
            break;
        case kFd:
            if (kiv_cli_parse_long(optarg, 0, 1 << 20, &v) != 0)
                return kiv_cli_bad_value(kProg, "--fd", optarg, "a descriptor number");
            fd = int(v);
            break;
        case kHttpPort:
        case kRtspPort:
            if (kiv_cli_parse_long(optarg, 0, 65535, &v) != 0)
                return kiv_cli_bad_value(kProg, c == kHttpPort ? "--http-port" : "--rtsp-port",
                                         optarg, "a port 0 to 65535");
            (c == kHttpPort ? http_port : rtsp_port) = uint16_t(v);
            break;
        case kKeepalive:
            if (kiv_cli_parse_long(optarg, 1, 3600 * 1000, &v) != 0)
                return kiv_cli_bad_value(kProg, "--keepalive-ms", optarg,
                                         "1 to 3600000 milliseconds");
            keepalive_ms = int(v);
            break;
        case kTalk:
            talk_file = optarg;
            break;
        case kTalkPath:
            if (optarg[0] != '/')
                return kiv_cli_bad_value(kProg, "--talk-path", optarg, "a path beginning '/'");
            talk_path = optarg;
            break;
            KIV_CLI_HELP_CASES(kProg, usage);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", kProg, argv[optind]);
        return kiv_cli_usage_error(kProg);
    }
    if (int(have_connect) + int(listen_port >= 0) + int(fd >= 0) != 1) {
        fprintf(stderr, "%s: give exactly one of --connect, --listen and --fd\n", kProg);
        return kiv_cli_usage_error(kProg);
    }
    if (have_connect) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            connect(fd, reinterpret_cast<sockaddr *>(&connect_to), sizeof connect_to) != 0) {
            perror("kiv-viewer: connect");
            return 1;
        }
    } else if (listen_port >= 0) {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(listen_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0) {
            perror("kiv-viewer: listen");
            return 1;
        }
        fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        close(l);
        if (fd < 0) {
            perror("kiv-viewer: accept");
            return 1;
        }
    }

    signal(SIGPIPE, SIG_IGN);
    if (!talk_file.empty()) {
        FILE *f = fopen(talk_file.c_str(), "rb");
        std::string audio, reply, err;
        char buf[65536];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
            audio.append(buf, n);
        if (f)
            fclose(f);
        int r = f ? viewer_talk(fd, "talk", talk_path, audio, 1024, 20, &reply, &err) : -1;
        fprintf(stderr, "kiv-viewer: talk %s: %s; %zu bytes sent, camera answered: %s\n",
                talk_file.c_str(),
                r == 0   ? "done"
                : r == 1 ? "camera DISCONNECTED"
                         : (f ? err.c_str() : "cannot read file"),
                audio.size(), reply.c_str());
        if (r < 0)
            return 1;
    }

    ViewerProxy proxy;
    proxy.keepalive_ms = keepalive_ms;
    if (viewer_proxy_open(&proxy, fd, http_port, rtsp_port) != 0) {
        perror("kiv-viewer: local ports");
        return 1;
    }
    g_proxy = &proxy;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    printf("HTTP %u\nRTSP %u\n", proxy.http_port, proxy.rtsp_port);
    fflush(stdout);
    int r = viewer_proxy_run(&proxy);
    viewer_proxy_close(&proxy);
    close(fd);
    fprintf(stderr,
            "kiv-viewer: %s; %ld HTTP requests, %ld RTSP frames sent, %ld received, %ld "
            "keep-alives answered, %ld unexpected frames\n",
            r == 0 ? "stopped" : proxy.end_reason.c_str(), proxy.http_requests.load(),
            proxy.rtsp_frames_sent.load(), proxy.rtsp_frames_received.load(),
            proxy.keepalives_answered.load(), proxy.unexpected_frames.load());
    return r == 0 ? 0 : 1;
}
