// The command loop of viewers older than 030000: control messages in,
// CGI answers and admin answers out.
//
// Peer-to-peer, the viewer's control connection ("psctrl", transport port
// 65432) carries the commands and a data connection that the loop opens to
// the viewer's port 65433 carries the answers (and admin requests). In
// relay mode both travel on the relay connection, the viewer's messages
// behind text frame headers.
#pragma once

#include "proto/p2p_conn.h"
#include "tcpou/tcpou.h"

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KIV_CTRL_MSG_CAP = 8192,       // message buffer; a message holds at most 8191 bytes
    KIV_CTRL_URL_CAP = 1024,       // URL buffer of the loop
    KIV_CTRL_AUTH_CAP = 384,       // credentials buffer of the loop
    KIV_CTRL_WORK_CAP = 460800,    // request, then collected CGI response
    KIV_CTRL_WAIT_MS = 30000,      // wait for each control message
    KIV_VIEWER_CTRL_PORT = 65432,  // the viewer's control connection arrives here
    KIV_VIEWER_DATA_PORT = 65433,  // the loop's data connection goes there
    KIV_DATA_CONN_TIMEOUT = 15000, // open/read/write limits of the data connection (ms)
};

// Serves control messages until none comes within 30 s or a read fails
// (0), the viewer asks to re-establish or a command could not be answered
// on the data connection (-2), or set-up failed (-1: no work buffer, data
// connection not opened or not connected). ctrl is the control connection
// (unused in relay mode, relayMode 1); peer the viewer's address, whose
// IPv4 address the data connection goes to. A data connection it opened
// is closed before it returns.
int communication2client(P2pConn *session, TcpouSocket *ctrl, const struct sockaddr_in *peer);

// Reads one control message: the pending second message of an earlier
// read first, else peer-to-peer from ctrl (waiting up to timeout_ms for
// its first byte, and as long again for the rest of it), else the next
// frame on session->relaySocket. Fills url and auth from "url.value" and
// "auth.value" when present (cut to their capacities). Returns the integer
// value of "code.value"; 0 when nothing came in time or the message had no
// code; negative when the read failed (relay broken, message longer than
// 8191 bytes, an undecipherable or incomplete message).
int poll_ctrl(P2pConn *session, TcpouSocket *ctrl, char *url, int urlcap, char *auth, int authcap,
              int timeout_ms);

// The offset of the second "<param>" among the first len bytes of text
// (start offsets 0 to len - 8), or 0 when there is none.
int segmentXML(const char *text, int len);

// Peer-to-peer reader of whole control messages, for every reader of the
// control connection (the session's first message too). One read of the
// transport is not one message: bytes are gathered until a message is
// whole (plain: through "</param>"; encrypted, enc set: the frame length
// that its first block gives), each message is decoded with its own shift,
// bytes before a message start (white space after the previous message,
// stray bytes) are dropped, and bytes past the last whole message are kept
// for the next call. Puts
// the decoded text of every whole message gathered (at least one, in
// order) into buf, zero-terminated, and returns its length; 0 when no
// message began within timeout_ms (a negative one: no limit); -1 when the read
// failed, the connection ended, a message exceeds cap - 1 bytes, a frame
// could not be deciphered or the rest of a message did not come within
// timeout_ms of its first byte. Bytes kept from another connection are
// dropped.
int ctrl_read_text(TcpouSocket *ctrl, char *buf, int cap, int timeout_ms);

// Decodes n bytes that hold whole messages (a relay frame's payload, a
// deciphered frame), each with its own shift, into buf (capacity cap,
// zero-terminated); bytes before a message start are dropped. Returns the
// text length; bytes that do not fit are dropped.
int ctrl_decode_messages(const char *raw, int n, char *buf, int cap);

#ifdef __cplusplus
}
#endif
