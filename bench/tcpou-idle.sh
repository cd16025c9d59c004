#!/bin/sh
# CPU seconds used by a tcpou_read that waits 15 s on an established but
# silent connection (a waiting loop that spins would use about 15 s), and
# the datagrams the connection carries meanwhile (counted by a relay).
# KIV_BUILD_DIR picks the build directory (default build/default).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/tools/deps"
dir=${KIV_BUILD_DIR:-build/default}
cmake --preset default -B "$dir" >/dev/null
cmake --build "$dir" -j2 --target tcpou_bench >/dev/null
exec "$dir/bench/tcpou/tcpou_bench" idle
