// The record that travels with one viewer session from the rendezvous
// stage (main process) into the session process that serves it.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    P2P_CONN_ADDR_CAP = 256,
    P2P_CONN_MORE_XML_CAP = 8192,
    P2P_CONN_RELAY_IP_CAP = 64,
    P2P_CONN_RELAY_PORT_CAP = 8,
    P2P_CONN_RELAY_ID_CAP = 256,
    P2P_CONN_FWVER_CAP = 64,
};

// Field order and capacities are fixed: the record is inherited across
// fork and read by code built separately. Every text is zero-terminated
// and cut to its capacity minus one when filled.
typedef struct P2pConn {
    char peerIp[P2P_CONN_ADDR_CAP];          // viewer's IPv4 address, dotted
    char peerPort[P2P_CONN_ADDR_CAP];        // viewer's UDP port, decimal
    char localIp[P2P_CONN_ADDR_CAP];         // camera's own IPv4 address, dotted
    char localPort[P2P_CONN_ADDR_CAP];       // the hole-punched local UDP port, decimal
    char moreXML[P2P_CONN_MORE_XML_CAP];     // second control message of one read, kept
    int moreXMLPending;                      // 1 while moreXML holds an unread message
    char relayIp[P2P_CONN_RELAY_IP_CAP];     // relay server's IPv4 address, dotted
    char relayPort[P2P_CONN_RELAY_PORT_CAP]; // relay server's TCP port, decimal
    char relayId[P2P_CONN_RELAY_ID_CAP];     // relay session identifier (handshake)
    int relaySocket;                         // relay connection; -1 when there is none
    char reqfwver[P2P_CONN_FWVER_CAP];       // viewer's version string
} P2pConn;

// Empties every text, clears moreXMLPending and sets relaySocket to -1.
void p2p_conn_init(P2pConn *conn);

// Copies src into dst (capacity cap), cut to cap - 1 bytes; a null src
// empties dst. Use with the field and sizeof the field.
void p2p_conn_set_text(char *dst, size_t cap, const char *src);

#ifdef __cplusplus
}
#endif
