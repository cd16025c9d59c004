// The one seam through which the transport sees time and blocks.
//
// Production is a view of the agent's clock (common/clock.h): monotonic, so
// a wall-clock step during a session cannot fire or freeze every engine
// deadline at once, and a fake put into kiv_clock drives the engine too.
// Tests may also install a fake of this shape whose wait advances
// simulated time.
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
