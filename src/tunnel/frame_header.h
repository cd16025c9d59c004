// Frames of the session traffic: a text header of "Key: value" lines ended
// by CR LF and closed by an empty line, then exactly KivDataLen payload
// bytes. Also FRAME_HEADER, the binary header before every answer on an
// older viewer's control channel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "proto/p2p_conn.h"

#ifdef __cplusplus
extern "C" {
#endif

// Values the tunnel compares with; they never travel on the wire.
enum {
    KIV_PROTOCOL_TYPE_HTTP = 0,
    KIV_PROTOCOL_TYPE_RTSP = 1, // "RTSP" and "RTSP-RTP"
    KIV_PROTOCOL_TYPE_HTTP_TA = 2,
};

enum {
    KIV_CONTROL_NA = 0, // also what "NA", "DISCONNECTED" and unknown words leave
    KIV_CONTROL_START_TA = 1,
    KIV_CONTROL_STOP_TA = 2,
    KIV_CONTROL_KEEP_ALIVE = 3,
};

enum {
    KIV_SESSION_ID_CAP = 32,
    // Longest header line taken in one piece (a longer one arrives in pieces).
    KIV_HEADER_LINE_CAP = 256,
    // Room for any header the camera writes.
    KIV_HEADER_BUF_CAP = 256,
};

typedef struct KivHeader {
    int32_t kivDataLen;
    int kivProtocolType;
    int kivControl;
    // The value of the "KivSessionID: " line as received, its CR LF
    // included when it fits (IDs of up to 29 characters); empty when the
    // header had no such line.
    char kivSessionID[KIV_SESSION_ID_CAP];
} KivHeader;

// 12 bytes: payload length (signed 32-bit, little-endian), 8 zero bytes.
typedef struct FRAME_HEADER {
    uint8_t bytes[12];
} FRAME_HEADER;

// Fills h for a payload of len bytes that follows it directly.
void frame_header_init(FRAME_HEADER *h, int32_t len);

// Reads one header from sockfd, which the caller has found readable. The
// first byte must be queued already; the rest of the header must arrive
// within kivTunnelTiming.headerWaitMs of the call (one budget for the whole
// header, not per byte), so a header split across segments is read whole.
// A line cut short (budget out, peer closed) fails the header and sets no
// field. Clears kivSessionID; kivDataLen,
// kivProtocolType and kivControl change only when a line sets them.
// Returns 1 for a complete header with exactly three counted lines
// (KivDataLen, KivProtocolType, KivControl, in any order, repeats counted),
// else 0 ("getKivHeader paramCnt" diagnostic when the header was cut short
// or had no counted line).
int getKivHeader(int sockfd, KivHeader *header);

// Reads one header from session->relaySocket and keeps only the payload
// length: the last "KivDataLen: " value, 0 without one; -1 when the header
// could not be read to its empty line. Waits up to relayTimeout seconds
// for its first byte; the whole header must then arrive within
// kivTunnelTiming.headerWaitMs. Writes no diagnostic; no first byte in
// time names the silence limit as the session's end cause.
int getKivDataLen(P2pConn *session);

// Writes a header into buf (capacity cap): "KivDataLen: <len>", then
// "KivProtocolType: <protocol>", "KivControl: <control>", then, for a
// non-empty sessionID, "KivSessionID: " and the ID, and the empty line.
// protocol is "HTTP", "HTTP-TA", "RTSP" or "RTSP-RTP"; control "NA",
// "KEEP-ALIVE", "DISCONNECTED", "START-TWO-WAY" or "STOP-TWO-WAY". An ID
// stored with its line end goes out unchanged; one without a complete line
// end (a bare ID, or a stored ID cut at 31 bytes) gets CR LF added, so
// the header always ends with its empty line. Returns the header length,
// or -1 (buf emptied) when it does not fit.
int kiv_header_write(char *buf, size_t cap, int len, const char *protocol, const char *control,
                     const char *sessionID);

#ifdef __cplusplus
}
#endif
