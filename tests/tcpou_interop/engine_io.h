// Engine-side helpers shared by the transport's interop tests: each engine
// runs in a process of its own (the engine is process-wide).
#pragma once

#include "tcpou/tcpou.h"

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

namespace kivtest {

double now_s(); // CLOCK_MONOTONIC seconds

// Writes total bytes of the pattern of seed; false after a gtest failure.
bool engine_send(TcpouSocket *s, size_t total, uint32_t seed);
// Reads exactly total bytes and checks them against the pattern.
bool engine_receive(TcpouSocket *s, size_t total, uint32_t seed);
void set_timeouts(TcpouSocket *s, int ms);
// tcpou_init on fd with the engine address self, then a socket bound to
// the link peer (20 s time-outs). Null after a gtest failure.
TcpouSocket *engine_start(int fd, const sockaddr_in &self, const sockaddr_in &link_peer);
// Opens and connects a socket to peer (20 s time-outs); null on failure.
TcpouSocket *engine_connect(const sockaddr_in &peer);

} // namespace kivtest
