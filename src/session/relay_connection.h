// The first thing a session process does: reach the viewer (directly, or
// through a TCP connection to the relay server named in the viewer's
// request) and hand the session to the session driver.
#pragma once

#include "proto/p2p_conn.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { KIV_RELAY_LINE_CAP = 1024 };

// Serves one session: closes what the session process inherited and does
// not use, then, with relayMode 0, calls stage3 with the viewer's address;
// with relayMode 1 connects to relayIp:relayPort (a dotted address; a host
// name is refused, nothing is looked up), sends the encoded handshake
// line, runs stage3 on the connection (session->relaySocket) and closes
// it. Always 0: a session that could not start ends without one.
int run_session(P2pConn *session);

// The handshake line "<d&ID&relayId\r\n\r\n" in plain text, written into
// buf (capacity cap, at most cap - 1 characters kept). Its length.
int relay_handshake_line(const char *id, const char *relay_id, char *buf, int cap);

#ifdef __cplusplus
}
#endif
