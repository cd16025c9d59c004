// The viewer's side of the stream tunnel, for tests, benchmarks and manual
// use: frames over a connected socket, and a proxy that lets ordinary HTTP
// and RTSP clients (curl, ffprobe) reach the camera through the tunnel.
//
// A frame is a text header of "Key: value" lines ended by an empty line,
// then exactly KivDataLen payload bytes. The reader here is strict: it
// accepts only well-formed headers with the known keys and words, so a
// camera that writes anything else is caught.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

enum ViewerType { VIEWER_HTTP, VIEWER_HTTP_TA, VIEWER_RTSP, VIEWER_RTSP_RTP };
enum ViewerControl {
    VIEWER_NA,
    VIEWER_KEEP_ALIVE,
    VIEWER_START_TWO_WAY,
    VIEWER_STOP_TWO_WAY,
    VIEWER_DISCONNECTED
};

struct ViewerFrame {
    std::string header; // the header as received, empty line included
    ViewerType type = VIEWER_HTTP;
    ViewerControl control = VIEWER_NA;
    bool has_session_id = false;
    std::string session_id;
    std::string payload;
};

// Largest payload the reader takes from the camera (its biggest answer,
// an enlarged HTTP response, is 1314720 bytes).
constexpr size_t kViewerMaxPayload = 4 * 1024 * 1024;

// The header the viewer writes: length, type, control and, when sid is not
// empty, the session ID line.
std::string viewer_header(ViewerType type, ViewerControl control, std::string_view sid, size_t len);

// Writes one frame (header and payload in one send). 0, or -1 on failure.
int viewer_send_frame(int fd, ViewerType type, ViewerControl control, std::string_view sid,
                      std::string_view payload);

// Parses a complete header text (ending in the empty line). 0, or -1 with
// a reason in *err.
int viewer_parse_header(std::string_view text, ViewerFrame *f, size_t *len, std::string *err);

// The least silence a frame's reader allows between two of its pieces.
constexpr int kViewerPieceWaitMs = 5000;

// Reads one frame. Waits up to timeout_ms for its first byte and then at
// most piece_wait_ms for each further piece. 1: a frame; 0: nothing
// arrived in time; -1: the camera closed the connection (*err "closed"),
// or sent a malformed frame, or a read failed.
int viewer_read_frame(int fd, ViewerFrame *f, int timeout_ms, std::string *err,
                      int piece_wait_ms = kViewerPieceWaitMs);

// Sends a keep-alive and waits for its answer. 0, or -1 with *err.
int viewer_keepalive(int fd, std::string_view sid, ViewerFrame *answer, int timeout_ms,
                     std::string *err);

// One HTTP request through the tunnel; *response is the camera server's
// answer exactly as the tunnel returned it. timeout_ms limits the wait for
// the answer and each silence inside it (at least kViewerPieceWaitMs).
// Frames of other types that arrive meanwhile are an error. 0, or -1 with
// *err.
int viewer_http(int fd, std::string_view request, std::string_view sid, std::string *response,
                int timeout_ms, std::string *err);

// Two-way audio: a START frame carrying the request head (a POST of path
// with a Content-Length large enough for any talk) and the first chunk,
// then one frame per chunk every pace_ms, then a STOP frame. Frames from
// the camera meanwhile are read: its answer (HTTP-TA) is appended to
// *reply. 0 when everything went out; 1 when the camera reported the audio
// connection DISCONNECTED (the rest is not sent); -1 with *err.
int viewer_talk(int fd, std::string_view sid, std::string_view path, std::string_view audio,
                size_t chunk, int pace_ms, std::string *reply, std::string *err);

// Length of the first complete request (header and Content-Length body) at
// the start of buf, or 0 when it is not complete yet; interleaved '$'
// blocks count as one request each. -1 when the bytes cannot be a request.
long viewer_request_length(std::string_view buf);

// Largest request the proxy puts into one frame: the camera reads each
// payload from the viewer into one buffer of this size and ends the whole
// session over a larger one.
constexpr size_t kViewerMaxRequest = 131072;

// What the proxy makes of the bytes an HTTP client has sent so far.
struct ViewerHttpRequest {
    size_t length = 0;   // bytes of the first request taken from the client
    std::string forward; // that request as it goes into the tunnel
    int refuse = 0;      // or the status to answer locally: 400, 413, 431
    std::string why;     // the reason, for that answer
};

// 1: a complete request, *r holds it with the header asking the camera's
// server to close after its answer (Connection: close; the body, with
// Content-Length or chunked, exactly as it came). 0: not complete yet.
// -1: answer locally with r->refuse (no valid framing, or too large for
// one frame; known as soon as the header is).
int viewer_http_request(std::string_view buf, ViewerHttpRequest *r);

// The local answer for a refused request: status line, a short text body,
// Connection: close.
std::string viewer_http_refusal(int status, std::string_view why);

// The proxy: local HTTP and RTSP ports on 127.0.0.1 whose clients reach the
// camera's servers through the tunnel socket.
struct ViewerProxy {
    int tunnel_fd = -1;
    int http_listen_fd = -1;
    int rtsp_listen_fd = -1;
    uint16_t http_port = 0;
    uint16_t rtsp_port = 0;
    int keepalive_ms = 10000;               // 0: no keep-alives
    int piece_wait_ms = kViewerPieceWaitMs; // silence allowed inside a frame
    std::atomic<bool> stop{false};
    // What happened, for tests and the command's summary.
    std::atomic<long> http_requests{0};
    std::atomic<long> http_refused{0}; // answered locally, never sent
    std::atomic<long> rtsp_frames_sent{0};
    std::atomic<long> rtsp_frames_received{0};
    std::atomic<long> keepalives_answered{0};
    std::atomic<long> unexpected_frames{0};
    std::atomic<long> bytes_received{0}; // HTTP and RTSP payload handed to clients
    // When the first answer (HTTP or RTSP) was handed to a client, on the
    // monotonic clock in ms; 0 until then.
    std::atomic<int64_t> first_answer_ms{0};
    std::string end_reason;
};

// Binds the two local ports (0: the kernel chooses). 0, or -1.
int viewer_proxy_open(ViewerProxy *p, int tunnel_fd, uint16_t http_port, uint16_t rtsp_port);

// Serves until p->stop is set or the tunnel ends. Returns 0 when stopped,
// -1 when the tunnel ended (reason in p->end_reason).
int viewer_proxy_run(ViewerProxy *p);

// Closes the listening sockets and clients (not the tunnel socket).
void viewer_proxy_close(ViewerProxy *p);
