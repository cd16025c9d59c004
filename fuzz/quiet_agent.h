// The agent's process-wide state as a target starts from it: its globals
// at their defaults and its diagnostics to nowhere, so a run measures the
// parsers and not the log.
#pragma once

#include "common/diag.h"
#include "common/globals.h"

#include <fcntl.h>

namespace kivfuzz {

inline void quiet_agent() {
    kiv_diag_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    kiv_globals_reset();
}

} // namespace kivfuzz
