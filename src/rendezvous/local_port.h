// Choosing the local UDP port of the next registration: a random port
// that no other agent on the camera's LAN already uses.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// A bound UDP socket whose port no agent on the LAN objected to, or -1.
int bind_local_port(void);

// The same search, from a given first candidate (tests choose it).
int bind_local_port_from(unsigned first_port);

// The search from first_port, passing over skip: the port a session process
// was just handed, which it may not have bound again yet. kNoPort skips
// nothing.
enum { kNoPort = 0x10000 };
int bind_local_port_skipping(unsigned first_port, unsigned skip);

// First candidate, 1024..65534, from /dev/urandom (the clock without it).
unsigned random_port(void);

// Announces port on the LAN broadcast from sock and listens for objections:
// 0 when none came, -1 for a collision answer, an answer that is not a
// param message with a code, or an announcement that could not be sent.
int check_dup_port(int sock, unsigned port);

#ifdef __cplusplus
}
#endif
