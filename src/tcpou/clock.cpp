#include "tcpou/clock.h"

#include "common/clock.h"

#include <poll.h>
#include <sys/socket.h>

namespace {

uint64_t mono_us() {
    return static_cast<uint64_t>(kiv_now_us());
}

int64_t wall_s() {
    return kiv_clock.wall_s();
}

int poll_input(int fd, int wake_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // A signal ends the wait: the caller's next round reaches the safe
    // point where a stop request is carried out.
    int n = kiv_wait_or_signal(fds, wake_fd >= 0 ? 2 : 1, kiv_deadline_after_ms(timeout_ms));
    if (n <= 0)
        return 0; // time-out, or EINTR from a signal: the caller re-checks
    if ((fds[0].revents & (POLLERR | POLLHUP)) && !(fds[0].revents & POLLIN)) {
        // A pending socket error keeps poll returning at once; take it so
        // that the wait does not turn into a spin.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    return n;
}

} // namespace

TcpouClock tcpou_clock = {mono_us, wall_s, poll_input};

void tcpou_clock_reset() {
    tcpou_clock = {mono_us, wall_s, poll_input};
}
