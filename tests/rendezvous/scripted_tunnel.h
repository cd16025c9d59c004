// kivview on a stream tunnel given directly (--tunnel), with the test's own
// camera on the far end: it takes the request frame and answers as the
// test scripts, then keeps the tunnel open until kivview has ended.
#pragma once

#include "lab_support.h"
#include "support/lab_process.h"
#include "viewer/viewer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace scripted_tunnel {

struct Run {
    int waited = 0; // wait_child's result: 1 when kivview ended in time
    int status = -1;
    int64_t took_ms = 0;
    std::string request; // the payload of the request frame
    std::string out, err;
};

// answer(fd, request frame) writes the camera's side.
inline Run kivview_get(const std::vector<std::string> &opts, const std::string &path,
                       const std::function<void(int, const ViewerFrame &)> &answer, int wait_ms) {
    Run run;
    uint16_t port = 0;
    int listener = kivlab::listen_loopback(&port);
    if (listener < 0)
        return run;
    int camera = -1;
    std::thread peer([&] {
        camera = accept(listener, nullptr, nullptr);
        ViewerFrame f;
        std::string err;
        if (camera >= 0 && viewer_read_frame(camera, &f, 10000, &err) == 1) {
            run.request = f.payload;
            answer(camera, f);
        }
    });
    const std::string base = "/tmp/kivview-tunnel-" + std::to_string(getpid());
    int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    kivlab::SpawnOptions opt;
    opt.stdout_fd = out;
    opt.stderr_fd = err;
    std::vector<std::string> argv = {KIVVIEW_PATH, "--tunnel", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(), {"get", path});
    const int64_t t0 = kivlab::now_ms();
    pid_t pid = kivlab::spawn(argv, opt);
    close(out);
    close(err);
    int st = 0;
    run.waited = kivlab::wait_child(pid, wait_ms, &st);
    run.took_ms = kivlab::now_ms() - t0;
    if (run.waited != 1)
        kivlab::stop_child(pid, 3000);
    else
        run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    peer.join();
    if (camera >= 0)
        close(camera);
    close(listener);
    run.out = kivtest::read_text(base + ".out");
    run.err = kivtest::read_text(base + ".err");
    unlink((base + ".out").c_str());
    unlink((base + ".err").c_str());
    return run;
}

} // namespace scripted_tunnel
