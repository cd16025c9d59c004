#!/bin/sh
# Bulk throughput of the TCP-over-UDP transport engine to engine on loopback
# UDP and through the lossy relay at 1% and 5% loss, against kernel TCP
# between two network namespaces carried by two TUN bridges over the same
# paths (the newer viewers' path; needs root) and from an engine to a kernel
# listener through one bridge, then the intervals between
# the copies of a lost SYN and of a lost data segment. KIV_BUILD_DIR picks
# the build directory (default build/default).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/tools/deps"
dir=${KIV_BUILD_DIR:-build/default}
cmake --preset default -B "$dir" >/dev/null
cmake --build "$dir" -j2 --target tcpou_bench >/dev/null
exec "$dir/bench/tcpou/tcpou_bench" bulk
