// The lab around one running agent for kivview's tests and benchmark: the
// camera's identity and web server, the agent (kivagent), kivcloud and
// kivrelay; and kivview runs with their summary lines. The caller runs it
// in network and IPC namespaces of its own.
#pragma once

#include "camera_emu/camera_emu.h"
#include "camera_web/camera_web.h"
#include "lab_server.h"
#include "lab_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kivview_lab {

using kivtest::LabServer;
using kivtest::read_text;
using kivtest::registration_ports;

// The agent with the camera's identity and web server, under kivcloud
// (with the given extra options) and kivrelay.
struct Lab {
    CameraWebServer web;
    std::unique_ptr<LabServer> relay, cloud, agent;
    std::unique_ptr<kivlab::EmulatedCamera> camera;
    uint16_t relay_port = 0;

    explicit Lab(const std::vector<std::string> &cloud_opts = {}, std::string relay_at = "") {
        if (!web.ok)
            return;
        relay = std::make_unique<LabServer>(
            std::vector<std::string>{KIVRELAY_PATH, "--listen", "127.0.0.1:0"});
        if (!relay->wait_for("listening on 127.0.0.1:", 5000))
            return;
        std::string l = relay->log();
        relay_port = static_cast<uint16_t>(atoi(l.c_str() + l.find("127.0.0.1:") + 10));
        if (relay_at.empty())
            relay_at = "127.0.0.1:" + std::to_string(relay_port);
        std::vector<std::string> argv = {KIVCLOUD_PATH, "--listen", "127.77.0.1", "--relay",
                                         relay_at};
        argv.insert(argv.end(), cloud_opts.begin(), cloud_opts.end());
        cloud = std::make_unique<LabServer>(argv);
        if (!cloud->wait_for("kivcloud: listening", 5000))
            return;
        kivlab::CameraIdentity id;
        id.http_port = web.web.port;
        camera = std::make_unique<kivlab::EmulatedCamera>(id);
        agent = std::make_unique<LabServer>(
            std::vector<std::string>{KIVAGENT_PATH, "CAM1", "127.77.0.1"},
            std::vector<std::string>{"KIV_CONFIG=/dev/null", "KIV_PLUGIN_PATH=" SAMPLE_PLUGIN_DIR,
                                     "KIV_SAMPLE_PLUGIN_LOG=/dev/null"});
    }
    ~Lab() {
        if (agent)
            agent->stop();
    }
    bool up() const { return agent && camera && camera->ok(); }
    bool registered(int n, int timeout_ms = 10000) const {
        return cloud->wait_for("registered CAM1 from", timeout_ms, n);
    }
    std::string diagnostics() const {
        return "agent:\n" + (agent ? agent->log() : "") + "\ncloud:\n" +
               (cloud ? cloud->log() : "") + "\nrelay:\n" + (relay ? relay->log() : "");
    }
};

struct ViewerRun {
    int status = -1;
    std::string out, err;
    std::map<std::string, std::string> summary; // the words of the summary line
};

inline std::map<std::string, std::string> summary_words(const std::string &err) {
    std::map<std::string, std::string> m;
    size_t at = err.rfind("kivview: path=");
    if (at == std::string::npos)
        return m;
    std::string line = err.substr(at + 9, err.find('\n', at) - at - 9);
    for (size_t i = 0; i < line.size();) {
        size_t sp = line.find(' ', i);
        std::string w = line.substr(i, sp == std::string::npos ? sp : sp - i);
        size_t eq = w.find('=');
        if (eq != std::string::npos)
            m[w.substr(0, eq)] = w.substr(eq + 1);
        i = sp == std::string::npos ? line.size() : sp + 1;
    }
    return m;
}

struct Viewer {
    pid_t pid = -1;
    std::string out_path, err_path;
};

inline Viewer start_viewer(const std::vector<std::string> &args) {
    static int n = 0;
    Viewer v;
    std::string base = "/tmp/kivview-test-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    v.out_path = base + ".out";
    v.err_path = base + ".err";
    int out = open(v.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(v.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {KIVVIEW_PATH, "--cloud", "127.77.0.1", "--camera"};
    argv.insert(argv.end(), args.begin(), args.end());
    kivlab::SpawnOptions opt;
    opt.stdout_fd = out;
    opt.stderr_fd = err;
    opt.env = {"KIVVIEW_TEST_PASSWORD=lab-secret"};
    v.pid = kivlab::spawn(argv, opt);
    close(out);
    close(err);
    return v;
}

inline ViewerRun finish_viewer(Viewer &v, int timeout_ms) {
    ViewerRun r;
    int st = 0;
    if (kivlab::wait_child(v.pid, timeout_ms, &st) == 1)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    else
        kivlab::stop_child(v.pid, 3000);
    r.out = read_text(v.out_path);
    r.err = read_text(v.err_path);
    r.summary = summary_words(r.err);
    unlink(v.out_path.c_str());
    unlink(v.err_path.c_str());
    return r;
}

inline ViewerRun kivview(const std::vector<std::string> &args, int timeout_ms = 40000) {
    Viewer v = start_viewer(args);
    return finish_viewer(v, timeout_ms);
}

// The proxy's local HTTP port once it printed it; 0 otherwise.
inline uint16_t proxy_port(const Viewer &v, int timeout_ms) {
    for (int64_t end = kivlab::now_ms() + timeout_ms; kivlab::now_ms() < end; usleep(20000)) {
        std::string out = read_text(v.out_path);
        unsigned http = 0, rtsp = 0;
        if (sscanf(out.c_str(), "HTTP %u\nRTSP %u", &http, &rtsp) == 2)
            return static_cast<uint16_t>(http);
    }
    return 0;
}

} // namespace kivview_lab
