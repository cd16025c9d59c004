// kivview's command line.
#pragma once

#include "viewer/kivview.h"

namespace kivview {

// Reads the command line into *o. -1: run it; otherwise the status to
// exit with at once (0 after --help or --version, 2 for a bad command
// line, which standard error names).
int parse_options(int argc, char **argv, Options *o);

} // namespace kivview
