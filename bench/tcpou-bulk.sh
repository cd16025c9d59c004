#!/bin/sh
# Bulk throughput of the TCP-over-UDP transport engine to engine, against
# kernel TCP with its window clamped to the engine's 4096 bytes, carried by
# two TUN bridges between two network namespaces over the same paths (needs
# root): loopback UDP, the lossy relay at 1% and 5% loss, and 20 ms and 50 ms
# of round-trip delay (without loss, and 20 ms with 1% loss). Every row gives
# the bound of 4096 bytes per round trip of the kernel's path, timed in the
# same run; a kernel run above its bound is not the baseline it claims to be,
# and the benchmark ends with a "refused" line and a non-zero status. Medians
# of three runs; the last line gives the ratio at 1% loss. KIV_BUILD_DIR
# picks the build directory (default build/default).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/tools/deps"
dir=${KIV_BUILD_DIR:-build/default}
cmake --preset default -B "$dir" >/dev/null
cmake --build "$dir" -j2 --target tcpou_bench >/dev/null
exec "$dir/bench/tcpou/tcpou_bench" bulk
