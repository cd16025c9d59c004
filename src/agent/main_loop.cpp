#include "agent/startup.h"

#include "common/diag.h"

#include <unistd.h>

// The rendezvous passes are not part of this build yet: stay registered
// (and reap children) without serving viewers.
extern "C" void kiv_main_loop(void) {
    kiv_diag("<%d>registered; the rendezvous stage is not built in, idling\n", __LINE__);
    for (;;)
        pause();
}
