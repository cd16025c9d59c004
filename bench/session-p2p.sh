#!/bin/sh
# 120 KB answers fetched back to back for KIV_BENCH_SECONDS (10) seconds
# through a newer viewer's peer-to-peer session vs straight from lighttpd,
# in one run: bytes per second as a ratio. Needs root.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIV_BUILD_DIR:-${KIV_BENCH_BUILD:-$root/build/default}}
cmake --preset default -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j8 --target session-p2p-bench kivview >/dev/null
out=$("$build/bench/session-p2p/session-p2p-bench" --seconds "${KIV_BENCH_SECONDS:-10}")
echo "$out"
get() { echo "$out" | sed -n "s/^$1=//p"; }
echo "bytes per second: $(get session_bps) through the session, $(get direct_bps) direct"
echo "session-p2p: $(get ratio) (goal 0.3)"
