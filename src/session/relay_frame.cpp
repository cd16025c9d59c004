#include "session/relay_frame.h"

#include "common/diag.h"
#include "common/globals.h"
#include "tunnel/frame_header.h"
#include "common/tcp_util.h"

namespace kiv_session {

int relay_frame_read(P2pConn *session, void *buf, int cap, const RelayFrameSite &site) {
    int want = getKivDataLen(session);
    if (want < 0) {
        kiv_diag("<%d>relay connection is broken. exit %s\n", site.broken_no, site.exit_of);
        if (site.broken)
            *site.broken = true;
        return -1;
    }
    if (want == 0) {
        // Nothing was taken past the header: the stream is still whole.
        kiv_diag("<%d>Wrong KivDataLen. exit %s\n", site.wrong_no, site.exit_of);
        return -1;
    }
    if (want > cap) {
        // Its payload stays unread, so the next header would start inside it.
        kiv_diag("<%d>%s of %d bytes %s %d. exit %s\n", __LINE__, site.what, want, site.longer,
                 cap, site.exit_of);
        if (site.broken)
            *site.broken = true;
        return -1;
    }
    int got = 0;
    int r = ZEP_tcp_recv_timeout(session->relaySocket, buf, want, relayTimeout, 0, &got);
    if (r < 1 || got != want) {
        kiv_diag("<%d>Failed to read data from relay server. exit %s\n", site.short_no,
                 site.exit_of);
        if (site.broken)
            *site.broken = true;
        return -1;
    }
    return want;
}

} // namespace kiv_session
