/*
 * Keeps one writable set of tunnel time limits that starts as a copy of a constant set; the reset
 * function copies that set back, undoing every changed field.
 */
#include "tunnel/stream_tunnel.h"

namespace {
time_t wall_clock() {
    return time(nullptr);
}
constexpr KivTunnelTiming kProduction = {
    .now = wall_clock,
    .silenceLimitSec = 60,
    .payloadWaitMs = 10000,
    .responseIdleMs = 45000,
    .connectTimeoutSec = 3,
    .rtspWaitMs = 500,
    .headerWaitMs = 3000,
    .idlePauseMs = 10,
    .rtspResponsePauseMs = 50,
    .audioPauseMs = 50,
    .audioFailPauseMs = 500,
};
} // namespace

extern "C" {
KivTunnelTiming kivTunnelTiming = kProduction;
void kiv_tunnel_timing_reset(void) {
    kivTunnelTiming = kProduction;
}
}
