#!/bin/sh
# A 20 Mbit/s interleaved RTP stream through the relay-mode stream tunnel:
# CPU seconds per minute of the session process against socat forwarding
# the same bytes, and the latency each adds over a direct connection
# (p50/p99; blocks of the first second are not timed). The measuring window is KIV_BENCH_SECONDS per path and round,
# scaled to a minute; medians of KIV_BENCH_ROUNDS rounds.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIV_BUILD_DIR:-${KIV_BENCH_BUILD:-$root/build/default}}
cmake --preset default -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target tunnel-bench >/dev/null
out=$("$build/bench/tunnel/tunnel-bench" rtp --seconds "${KIV_BENCH_SECONDS:-10}" \
      --rounds "${KIV_BENCH_ROUNDS:-3}" --mbit 20)
echo "$out"
get() { echo "$out" | sed -n "s/^$1=//p"; }
p99_ms=$(awk "BEGIN { printf \"%.3f\", $(get tunnel_added_p99_us) / 1000 }")
echo "cpu seconds per minute: $(get tunnel_cpu_s_per_min) tunnel, $(get socat_cpu_s_per_min) socat; added latency p50 $(get tunnel_added_p50_us) us"
echo "tunnel-rtp: cpu $(get tunnel_cpu_vs_socat)x socat, added p99 ${p99_ms} ms (goal cpu 1.5x, p99 1 ms)"
