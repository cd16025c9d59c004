#include "proto/p2p_conn.h"

#include <cstring>

extern "C" void p2p_conn_init(P2pConn *conn) {
    memset(conn, 0, sizeof *conn);
    conn->relaySocket = -1;
}

extern "C" void p2p_conn_set_text(char *dst, size_t cap, const char *src) {
    if (cap == 0)
        return;
    size_t n = src ? strnlen(src, cap - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
}
