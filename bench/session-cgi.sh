#!/bin/sh
# An older viewer fetching a 460800-byte CGI answer over our TCP engine on
# loopback UDP, encryption off and on, against curl fetching the same
# answer straight from lighttpd in the same run (medians of 3 rounds of
# KIV_BENCH_SECONDS seconds each).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIV_BUILD_DIR:-${KIV_BENCH_BUILD:-$root/build/default}}
cmake --preset default -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j8 --target session-cgi-bench >/dev/null
# The transport's exit hook prints "shutting down..." after the figure; the
# figure line stays the last one.
"$build/bench/session-cgi/session-cgi-bench" "${KIV_BENCH_SECONDS:-5}" |
    awk '/^session-cgi: /{figure=$0; next} {print} END{if (figure != "") print figure}'
