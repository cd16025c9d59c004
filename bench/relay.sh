#!/bin/sh
# One 100 MB stream from a camera's connection to a viewer's through
# kivrelay, against socat joining the same two TCP connections, on loopback
# in one run (medians of KIV_BENCH_ROUNDS rounds, default 5; KIV_BENCH_MB
# sets the size). The figure is socat's time over kivrelay's.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIV_BUILD_DIR:-$root/build/default}
"$root/tools/deps"
cmake --preset default -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target relay-bench >/dev/null
out=$("$build/bench/relay/relay-bench")
echo "$out"
get() { echo "$out" | sed -n "s/^$1=//p"; }
echo "MB/s: $(get kivrelay_mb_s) kivrelay, $(get socat_mb_s) socat"
echo "relay: $(get kivrelay_vs_socat)x socat (goal 1.0)"
