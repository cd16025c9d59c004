#include "tunnel/stream_tunnel.h"

#include "common/clock.h"

namespace {
// The silence limit is a duration: a calendar step (NTP setting the clock
// of a camera that booted in 1970, an operator's correction) must neither
// end a live tunnel at once nor keep a vanished viewer's for as long as
// the step.
time_t monotonic_seconds() {
    return static_cast<time_t>(kiv_now_us() / 1000000);
}
constexpr KivTunnelTiming kProduction = {
    .now = monotonic_seconds,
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
