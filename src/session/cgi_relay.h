// CGI relay: one GET on the camera's own web server (ip_cam, or this host,
// port ipcamHttpPort), its whole answer sent back to the viewer behind a
// FRAME_HEADER, enciphered when enc is set.
#pragma once

#include "proto/p2p_conn.h"
#include "tcpou/tcpou.h"

#ifdef __cplusplus
extern "C" {
#endif

// url: path and query to request; work: the loop's 460800-byte buffer;
// auth: the command's credentials ("Basic ..."/"Digest ..." as they stand,
// any other text a Basic token; empty: httpBase64AuthString). data: the
// data connection (peer-to-peer), or null in relay mode (relayMode 1),
// where session->relaySocket carries the answer.
// 0 answer sent; -1 local request failed (also a URL or credentials with
// a control character, or a URL that is not a path beginning with '/' or
// holds a blank, refused before any request) or, relay, the answer
// was not sent; -2 encryption failed or, peer-to-peer, the answer could not
// be written.
int do_cgi(TcpouSocket *data, const char *url, char *work, const char *auth, P2pConn *session);

#ifdef __cplusplus
}
#endif
