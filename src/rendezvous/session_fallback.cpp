#include "common/diag.h"
#include "rendezvous/stage2.h"

// Stands in while the build has no session code: the forked session
// process says so and ends; the real run_session replaces this one.
extern "C" __attribute__((weak)) int run_session(P2pConn *conn) {
    kiv_diag("<%d>no session code in this build: request of %.63s:%.7s not served\n", __LINE__,
             conn ? conn->peerIp : "?", conn ? conn->peerPort : "?");
    return 0;
}
