// Admin requests: opaque binary requests for the camera plugin (getAdmin),
// checked only for their marker bytes, answered behind a FRAME_HEADER.
#pragma once

#include "proto/p2p_conn.h"
#include "tcpou/tcpou.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KIV_ADMIN_BUF_CAP = 8192, // request buffer
    KIV_ADMIN_REQ_MAX = 1024, // largest request the plugin takes
    KIV_ADMIN_ANS_MAX = 1200, // largest answer the plugin may give
};

// Peer-to-peer the request is the next read of the data connection;
// relay (data null), the next frame on session->relaySocket.
// 0 answer sent; -1 relay read failed, request malformed or too long,
// plugin gave no (or an over-long) answer, encryption or sending failed;
// -2 nothing could be read from the data connection.
int do_admin_protocol(TcpouSocket *data, P2pConn *session);

#ifdef __cplusplus
}
#endif
