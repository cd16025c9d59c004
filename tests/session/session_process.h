// A session process for tests: a forked child whose standard error (and
// with it every diagnostic and perror line) goes to a file the test reads.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/lab_process.h"

struct SessionProcess {
    pid_t pid = -1;
    std::string diag_path;
    int status = -1; // wait status once ended
    SessionProcess() = default;
    SessionProcess(const SessionProcess &) = delete;
    SessionProcess &operator=(const SessionProcess &) = delete;
    ~SessionProcess(); // kills a child still running, removes the file
};

// Forks (kivtest::spawn); the child runs fn and exits with its result, or 1
// when fn said 0 but recorded a test failure of its own. 0, or -1.
int session_start(SessionProcess *s, const std::function<int()> &fn);

// The diagnostics so far.
std::string session_diag(const SessionProcess &s);

// Waits until the diagnostics contain needle. True when they do.
bool session_wait_diag(const SessionProcess &s, const std::string &needle, int timeout_ms);

// Waits for the child to end; kills it after timeout_ms. Its exit code, or
// -1 when it did not exit by itself (killed, or by a signal).
int session_wait(SessionProcess *s, int timeout_ms);

// A process is over once it is reaped or a zombie nobody waits for.
bool process_over(pid_t pid);

// The text after needle up to the end of its line ("" when absent).
std::string diag_value(const std::string &diag, const std::string &needle);

using kivlab::run_command;

// kivview's proxy with the given arguments before the command; its local
// ports once it printed them. The pid, or -1.
pid_t start_kivview_proxy(const std::vector<std::string> &args, uint16_t *http_port,
                          uint16_t *rtsp_port);

// curl's body for http://127.0.0.1:port<path> ("" on failure).
std::string curl_get(uint16_t port, const std::string &path);

// ffprobe's codec types of rtsp://127.0.0.1:port/stream1 over RTSP/TCP,
// one per line ("" on failure).
std::string ffprobe_codec_types(uint16_t port);
