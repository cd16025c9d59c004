#include "camera_web/camera_web.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "support/lab_process.h"

#ifndef KIV_CAMERA_WEB_SRC
#error KIV_CAMERA_WEB_SRC must name lab/camera_web
#endif
#ifndef KIV_CAMERA_WEB_MEDIA
#error KIV_CAMERA_WEB_MEDIA must name the generated pictures
#endif

namespace {

constexpr const char *kScripts[][2] = {
    {"get_status.cgi", "cgi-bin/get_status.cgi"},
    {"getEventJPEG.cgi", "cgi-bin/getEventJPEG.cgi"},
    {"talk.cgi", "cgi-bin/talk.cgi"},
    {"set_params.cgi", "cgi-bin/admin/set_params.cgi"},
};

std::string config_text(const CameraWeb &w) {
    std::string c;
    auto line = [&](const std::string &s) { c += s + "\n"; };
    line("server.document-root = \"" + w.docroot + "\"");
    line("server.bind = \"127.0.0.1\"");
    line("server.port = " + std::to_string(w.port));
    // The listening socket is made by the starter and handed over, so the
    // port is known before the server runs and no other process can take it.
    line("server.systemd-socket-activation = \"enable\"");
    line("server.modules = ( \"mod_auth\", \"mod_authn_file\", \"mod_setenv\", \"mod_cgi\" )");
    line("server.errorlog = \"" + w.error_log + "\"");
    line("server.upload-dirs = ( \"" + w.dir + "\" )");
    line("server.tag = \"lab-camera\"");
    // lighttpd's default keep-alive stays on, as on cameras: an HTTP/1.1
    // request without "Connection: close" leaves the connection open after
    // its answer, until the server's idle limit (5 s) closes it.
    line("server.stream-request-body = 2");
    line("server.stream-response-body = 2");
    line("static-file.etags = \"disable\"");
    // Tests rewrite files between requests; answers must follow at once.
    line("server.stat-cache-engine = \"disable\"");
    line("include \"" KIV_CAMERA_WEB_SRC "/mimetypes.conf\"");
    line("cgi.assign = ( \".cgi\" => \"\" )");
    line("setenv.add-environment = ( \"KIV_MEDIA_DIR\" => \"" KIV_CAMERA_WEB_MEDIA
         "\", \"KIV_AUDIO_FILE\" => \"" +
         w.audio_file + "\" )");
    line("auth.backend = \"plain\"");
    line("auth.backend.plain.userfile = \"" + w.dir + "/users\"");
    line("auth.require = ( \"/cgi-bin/admin/\" => ( \"method\" => \"basic\", \"realm\" => "
         "\"lab-camera\", \"require\" => \"valid-user\" ),");
    line("                 \"/digest/\" => ( \"method\" => \"digest\", \"realm\" => "
         "\"lab-camera\", \"require\" => \"valid-user\", \"algorithm\" => \"MD5\" ) )");
    return c;
}

bool copy_file(const std::string &from, const std::string &to, int mode) {
    std::string data;
    return kivlab::read_file(from, &data) && kivlab::write_file(to, data, mode);
}

bool populate(const CameraWeb &w) {
    const std::string src = KIV_CAMERA_WEB_SRC;
    const std::string media = KIV_CAMERA_WEB_MEDIA;
    for (const char *d : {"", "/cgi-bin", "/cgi-bin/admin", "/digest", "/eventRec", "/blob"})
        if (mkdir((w.docroot + d).c_str(), 0755) != 0)
            return false;
    for (const auto &s : kScripts)
        if (!copy_file(src + "/cgi-bin/" + s[0], w.docroot + "/" + s[1], 0755))
            return false;
    if (!copy_file(src + "/www/index.html", w.docroot + "/index.html", 0644) ||
        !copy_file(media + "/snapshot.jpg", w.docroot + "/snapshot.jpg", 0644) ||
        !copy_file(media + "/snapshot.jpg", w.docroot + "/digest/snapshot.jpg", 0644))
        return false;
    std::string clip(400 * 1024, '\0');
    std::mt19937 rng(4);
    for (auto &ch : clip)
        ch = char(rng());
    if (!kivlab::write_file(w.docroot + "/eventRec/clip.avi", clip))
        return false;
    // The plain backend serves both Basic and Digest from clear passwords;
    // the file lives only in the scratch directory of one test.
    return kivlab::write_file(w.dir + "/users", w.user + ":" + w.password + "\n", 0600) &&
           kivlab::write_file(w.dir + "/lighttpd.conf", config_text(w));
}

} // namespace

// Success means the server closed the connection in order; neither the status line nor
// Content-Length is looked at. On a later failure the response may hold the part that had arrived.
int camera_web_fetch(uint16_t port, std::string_view request, std::string *response,
                     int timeout_ms) {
    response->clear();
    int fd = kivlab::connect_loopback(port);
    if (fd < 0)
        return -1;
    size_t off = 0;
    while (off < request.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
        // SIGPIPE that would end the test process. A send may take only part of the request, hence
        // off.
        ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        off += size_t(n);
    }
    // The deadline covers the whole answer, not each read: with 2000 ms, data arriving after 1500
    // ms leaves 500 ms for the rest. Sending is not counted.
    int64_t end = kivlab::now_ms() + timeout_ms;
    char buf[65536];
    for (;;) {
        int left = int(end - kivlab::now_ms());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            close(fd);
            return -1;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        response->append(buf, size_t(n));
    }
    close(fd);
    return 0;
}

int camera_web_start(CameraWeb *w) {
    w->dir = kivlab::make_temp_dir("web");
    if (w->dir.empty())
        return -1;
    w->docroot = w->dir + "/www";
    w->audio_file = w->dir + "/audio.bin";
    w->error_log = w->dir + "/error.log";
    // This must precede populate, which writes the port into lighttpd.conf.
    int lfd = kivlab::listen_loopback(&w->port);
    if (lfd < 0 || !populate(*w)) {
        fprintf(stderr, "camera_web: cannot prepare %s\n", w->dir.c_str());
        if (lfd >= 0)
            close(lfd);
        camera_web_stop(w);
        return -1;
    }
    kivlab::SpawnOptions opt;
    // Socket activation expects passed descriptors to start at 3, and LISTEN_FDS=1 announces this
    // single one.
    opt.fds.push_back({lfd, 3});
    // LISTEN_PID must name lighttpd itself, which only the shell knows.
    std::string cmd =
        "LISTEN_PID=$$ LISTEN_FDS=1 exec lighttpd -D -f '" + w->dir + "/lighttpd.conf'";
    // exec keeps the shell's process id, so $$ and w->pid both name lighttpd and signals reach the
    // server directly.
    w->pid = kivlab::spawn({"sh", "-c", cmd}, opt);
    // With this copy closed, a server that dies leaves no listening socket here, so later
    // connections are refused rather than queued unanswered.
    close(lfd);
    if (w->pid < 0) {
        camera_web_stop(w);
        return -1;
    }
    // The socket already listens, so only an answered request shows that
    // the server itself is up.
    std::string resp;
    int64_t end = kivlab::now_ms() + 10000;
    while (kivlab::now_ms() < end) {
        // HTTP/1.0 makes the server close after its answer, which camera_web_fetch needs to
        // finish. rfind with position 0 tests only for the prefix.
        if (camera_web_fetch(w->port, "GET /snapshot.jpg HTTP/1.0\r\n\r\n", &resp, 2000) == 0 &&
            resp.rfind("HTTP/1.0 200", 0) == 0)
            return 0;
        // A zero time-out checks once without waiting. The child is reaped by then, so pid is
        // cleared to keep camera_web_stop from signalling a number the kernel may have reused.
        if (kivlab::wait_child(w->pid, 0, nullptr) == 1) {
            w->pid = -1;
            break;
        }
        usleep(20000);
    }
    std::string log;
    // The log has to be read before camera_web_stop, which deletes it with the scratch directory.
    kivlab::read_file(w->error_log, &log);
    fprintf(stderr, "camera_web: lighttpd did not come up:\n%s\n", log.c_str());
    camera_web_stop(w);
    return -1;
}

// The server is stopped before its files go away. Clearing pid and dir makes a second call
// harmless, as happens when CameraWebServer is destroyed after a failed start.
void camera_web_stop(CameraWeb *w) {
    if (w->pid > 0)
        kivlab::stop_child(w->pid, 5000);
    w->pid = -1;
    kivlab::remove_tree(w->dir);
    w->dir.clear();
}

bool camera_web_put(const CameraWeb &w, const std::string &rel, const std::string &data) {
    return kivlab::write_file(w.docroot + "/" + rel, data);
}

bool camera_web_media(const char *name, std::string *out) {
    return kivlab::read_file(std::string(KIV_CAMERA_WEB_MEDIA) + "/" + name, out);
}
