// kiv-viewer: the viewer's end of a stream tunnel, as a command.
//
//   kiv-viewer (--connect HOST:PORT | --listen PORT | --fd N)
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

#include "endpoint.h"
#include "viewer/viewer.h"

static ViewerProxy *g_proxy;

static void on_signal(int) {
    if (g_proxy)
        g_proxy->stop.store(true);
}

static int usage() {
    fprintf(stderr, "usage: kiv-viewer (--connect HOST:PORT | --listen PORT | --fd N) "
                    "[--http-port P] [--rtsp-port P] [--keepalive-ms MS] "
                    "[--talk FILE [--talk-path PATH]]\n");
    return 2;
}

static bool parse_port(const char *s, uint16_t *out) {
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (!*s || *end || v < 0 || v > 65535)
        return false;
    *out = uint16_t(v);
    return true;
}

int main(int argc, char **argv) {
    std::string connect_to;
    int fd = -1;
    int listen_port = -1;
    uint16_t http_port = 0, rtsp_port = 0;
    int keepalive_ms = 10000;
    std::string talk_file, talk_path = "/cgi-bin/talk.cgi";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char *v = argv[++i];
        uint16_t port = 0;
        if (a == "--connect")
            connect_to = v;
        else if (a == "--fd")
            fd = atoi(v);
        else if (a == "--listen" && parse_port(v, &port))
            listen_port = port;
        else if (a == "--http-port" && parse_port(v, &http_port))
            continue;
        else if (a == "--rtsp-port" && parse_port(v, &rtsp_port))
            continue;
        else if (a == "--talk")
            talk_file = v;
        else if (a == "--talk-path")
            talk_path = v;
        else if (a == "--keepalive-ms")
            keepalive_ms = atoi(v);
        else
            return usage();
    }
    if (!connect_to.empty()) {
        sockaddr_in a{};
        if (!kivlab::parse_endpoint(connect_to.c_str(), &a))
            return usage();
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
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
    if (fd < 0)
        return usage();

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
