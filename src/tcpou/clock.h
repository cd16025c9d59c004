// The one seam through which the transport sees time and blocks.
//
// Production reads the monotonic clock (a wall-clock step during a session
// must not fire or freeze every engine deadline at once) and blocks in
// poll(2). Tests install a fake clock whose wait advances simulated time.
#pragma once

#include <stdint.h>

struct TcpouClock {
    // Microseconds of the engine's time source.
    uint64_t (*now_us)();
    // Calendar seconds (used only to seed passive initial sequence numbers).
    int64_t (*wall_seconds)();
    // Blocks until fd or wake_fd (ignored when negative) is readable, or
    // timeout_ms passes (negative: no limit). Returns >0 when readable.
    int (*wait_input)(int fd, int wake_fd, int timeout_ms);
};

extern TcpouClock tcpou_clock;

// Restores the production clock.
void tcpou_clock_reset();
