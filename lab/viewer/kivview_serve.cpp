#include "viewer/kivview_serve.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "common/clock.h"
#include "viewer/old_viewer.h"
#include "viewer/rendezvous_client.h"
#include "viewer/viewer.h"

namespace kivview {

namespace {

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
    const bool error_answer = a.status < 200 || a.status > 299;
    // A file is for the thing asked for: a script that checks only the
    // file's presence must not take an error page for a picture (curl -f
    // does the same). On standard output a person reads the page.
    if (!error_answer || o.out_file.empty()) {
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
    }
    s->bytes = long(body.size());
    if (error_answer) {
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

// A newer viewer's get over the stream tunnel on fd.
int tunnel_get(const Options &o, int fd, int64_t t0, Summary *s) {
    std::string err;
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
    // The camera collects its server's whole answer, until that server
    // closes, before it sends the one frame: a body short of its
    // Content-Length is all there will ever be, so it is reported now
    // rather than after waiting out the timeout for a frame that never comes.
    return deliver(o, resp, s);
}

// A newer viewer's talk: the file as two-way audio.
int tunnel_talk(const Options &o, int fd, int64_t t0, Summary *s) {
    std::string err;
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

// A newer viewer's proxy: local ports until a signal or the tunnel's end.
int tunnel_proxy(const Options &o, int fd, int64_t t0, Summary *s) {
    ViewerProxy proxy;
    proxy.piece_wait_ms = std::max(kViewerPieceWaitMs, o.timeout_ms);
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

// The plugin's answer to an admin request: to the output as it came.
int deliver_admin(const Options &o, const std::string &answer, Summary *s) {
    FILE *f = o.out_file.empty() ? stdout : fopen(o.out_file.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "kivview: cannot write %s: %s\n", o.out_file.c_str(), strerror(errno));
        return EXIT_SESSION;
    }
    bool ok = fwrite(answer.data(), 1, answer.size(), f) == answer.size();
    ok = (f == stdout ? fflush(f) == 0 : fclose(f) == 0) && ok;
    if (!ok) {
        fprintf(stderr, "kivview: writing the answer failed\n");
        return EXIT_SESSION;
    }
    s->bytes = long(answer.size());
    return EXIT_SERVED;
}

// An older viewer's protocol gives a refused admin request no answer of
// its own: peer-to-peer the camera closes the data connection, over the
// relay nothing comes within the wait.
int admin_unanswered(bool p2p) {
    fprintf(stderr, "kivview: the camera gave no answer to the admin request (%s)\n",
            p2p ? "it closed the data connection" : "nothing within the wait");
    return EXIT_SESSION;
}

} // namespace

int run_tunnel(const Options &o, int fd, int64_t t0, Summary *s) {
    if (o.command == "get")
        return tunnel_get(o, fd, t0, s);
    if (o.command == "talk")
        return tunnel_talk(o, fd, t0, s);
    return tunnel_proxy(o, fd, t0, s);
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// The TCP engine's exit hook would write a line of its own to standard
// output, where a body may have gone; the engine has been shut down by
// then, so the hooks are skipped.
void finish(const Summary &s, int status) {
    fprintf(
        stderr, "kivview: path=%s version=%s punch=%s punch_ms=%ld first_byte_ms=%ld bytes=%ld\n",
        s.path.c_str(), s.version.c_str(), s.punch.c_str(), s.punch_ms, s.first_byte_ms, s.bytes);
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

int run_old_relay(const Options &o, int fd, int64_t t0, Summary *s) {
    old_viewer::RelayViewer v{fd};
    if (!v.send_frame(start_message())) {
        fprintf(stderr, "kivview: the session ended early (no start)\n");
        return EXIT_SESSION;
    }
    if (o.command == "admin") {
        old_viewer::Answer a;
        if (!v.send_frame(old_viewer::code_msg(1200)) ||
            !v.send_frame(old_viewer::admin_request(o.admin)))
            return admin_unanswered(false);
        if (!v.read_answer(&a, o.timeout_ms / 1000))
            return admin_unanswered(false);
        s->first_byte_ms = long(viewer_now_ms() - t0);
        return deliver_admin(o, a.payload, s);
    }
    int status = EXIT_SESSION;
    for (int i = 1; i <= o.repeat; ++i) {
        if (i > 1)
            kiv_sleep_ms(o.interval_ms);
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

int run_old_p2p(const Options &o, int udp_fd, const sockaddr_in &camera, int64_t t0, Summary *s) {
    old_viewer::P2pViewer v;
    int status = EXIT_SESSION;
    if (v.start(udp_fd, camera, o.timeout_ms) != 0) {
        fprintf(stderr, "kivview: no control connection to the camera over the TCP engine\n");
    } else if (!v.send_ctrl(start_message()) || v.accept_data() != 0) {
        fprintf(stderr, "kivview: the camera opened no data connection\n");
    } else if (o.command == "admin") {
        old_viewer::Answer a;
        if (!v.send_ctrl(old_viewer::code_msg(1200)) ||
            !v.send_data(old_viewer::admin_request(o.admin)) || !v.read_answer(&a)) {
            status = admin_unanswered(true);
        } else {
            s->first_byte_ms = long(viewer_now_ms() - t0);
            status = deliver_admin(o, a.payload, s);
        }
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

} // namespace kivview
