#include "camera_rtsp/camera_rtsp.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "support/lab_process.h"

#ifndef KIV_CAMERA_RTSP_PATH
#error KIV_CAMERA_RTSP_PATH must name the camera-rtsp program
#endif

int camera_rtsp_start(CameraRtsp *r) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    kivlab::SpawnOptions opt;
    opt.stdout_fd = p[1];
    // GStreamer keeps caches for the life of the process; under the
    // sanitizer build they would be reported as leaks of the lab server.
    opt.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    r->pid = kivlab::spawn({KIV_CAMERA_RTSP_PATH, "--port", "0"}, opt);
    close(p[1]);
    if (r->pid < 0) {
        close(p[0]);
        return -1;
    }
    // The program prints its port once it listens.
    std::string out;
    int64_t end = kivlab::now_ms() + 10000;
    while (out.find('\n') == std::string::npos) {
        int left = int(end - kivlab::now_ms());
        pollfd pf{p[0], POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, left) <= 0)
            break;
        char buf[64];
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    close(p[0]);
    int port = 0;
    if (sscanf(out.c_str(), "PORT %d", &port) != 1 || port <= 0 || port > 65535) {
        fprintf(stderr, "camera_rtsp: server did not report its port (got \"%s\")\n", out.c_str());
        camera_rtsp_stop(r);
        return -1;
    }
    r->port = uint16_t(port);
    return 0;
}

void camera_rtsp_stop(CameraRtsp *r) {
    if (r->pid > 0)
        kivlab::stop_child(r->pid, 5000);
    r->pid = -1;
}
