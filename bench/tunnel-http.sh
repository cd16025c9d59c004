#!/bin/sh
# 100 KB HTTP responses per second through the relay-mode stream tunnel,
# against the same requests straight to lighttpd and through a socat TCP
# relay, all on loopback in one run (medians of KIV_BENCH_ROUNDS rounds of
# KIV_BENCH_SECONDS seconds each).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIV_BUILD_DIR:-${KIV_BENCH_BUILD:-$root/build/default}}
cmake --preset default -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target tunnel-bench >/dev/null
out=$("$build/bench/tunnel/tunnel-bench" http --seconds "${KIV_BENCH_SECONDS:-5}" \
      --rounds "${KIV_BENCH_ROUNDS:-3}")
echo "$out"
get() { echo "$out" | sed -n "s/^$1=//p"; }
echo "responses per second: $(get tunnel_rps) tunnel, $(get socat_rps) socat, $(get direct_rps) direct"
echo "tunnel-http: $(get tunnel_vs_socat)x socat (goal 0.8)"
