#!/bin/sh
# From kivview's request to the first byte of a snapshot through the running
# agent under kivcloud and kivrelay on loopback: medians of
# KIV_BENCH_ROUNDS (20) runs peer-to-peer and over the relay, each with the
# punching window it includes (the relay path is chosen at once, without a
# window). Needs root.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIV_BUILD_DIR:-${KIV_BENCH_BUILD:-$root/build/default}}
cmake --preset default -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j8 --target rendezvous-bench >/dev/null
out=$("$build/bench/rendezvous/rendezvous-bench" --rounds "${KIV_BENCH_ROUNDS:-20}")
echo "$out"
get() { echo "$out" | sed -n "s/^$1=//p"; }
p2p=$(get p2p_first_byte_ms) window=$(get p2p_punch_ms)
relay=$(get relay_first_byte_ms) rwindow=$(get relay_punch_ms)
echo "first byte: p2p ${p2p} ms (punching window ${window} ms), relay ${relay} ms (punching window ${rwindow} ms)"
echo "rendezvous: p2p ${p2p} ms incl. ${window} ms punching, relay ${relay} ms incl. ${rwindow} ms (goal p2p within the window + 1000 ms)"
