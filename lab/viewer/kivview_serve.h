// kivview's command over a session once a path is there: the stream tunnel
// of newer viewers, the relay framing or the TCP engine of older ones.
#pragma once

#include "viewer/kivview.h"

#include <netinet/in.h>
#include <stdint.h>

namespace kivview {

// SIGINT and SIGTERM: a running proxy stops cleanly; anything else ends
// the run at once with status 6. Installed again after whatever installs
// handlers of its own (the TCP engine).
void install_signal_handlers();

// The summary line, then the end of the process with status.
[[noreturn]] void finish(const Summary &s, int status);

// The command over the stream tunnel on fd (a newer viewer); t0 is when the
// request went to the cloud server. The exit status.
int run_tunnel(const Options &o, int fd, int64_t t0, Summary *s);

// An older viewer's get over the relay framing on fd.
int run_old_relay(const Options &o, int fd, int64_t t0, Summary *s);

// An older viewer's get over our engine from the punched socket: control
// connection to the camera's 65432, the camera's data connection to our
// 65433.
int run_old_p2p(const Options &o, int udp_fd, const sockaddr_in &camera, int64_t t0, Summary *s);

} // namespace kivview
