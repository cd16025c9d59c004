// Starts and stops the camera's RTSP server program (camera-rtsp) for
// tests: a live test pattern at rtsp://127.0.0.1:<port>/stream1.
#pragma once

#include <stdint.h>
#include <sys/types.h>

struct CameraRtsp {
    pid_t pid = -1;
    uint16_t port = 0;
};

// 0 once the server listens (its port in rtsp->port), -1 otherwise.
int camera_rtsp_start(CameraRtsp *rtsp);
void camera_rtsp_stop(CameraRtsp *rtsp);

struct CameraRtspServer {
    CameraRtsp rtsp;
    bool ok = false;
    CameraRtspServer() { ok = camera_rtsp_start(&rtsp) == 0; }
    ~CameraRtspServer() { camera_rtsp_stop(&rtsp); }
    CameraRtspServer(const CameraRtspServer &) = delete;
    CameraRtspServer &operator=(const CameraRtspServer &) = delete;
};
