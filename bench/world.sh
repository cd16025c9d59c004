#!/bin/bash
# The NAT world (lab/world, a world of the benchmark's own), in one run:
#  - time from the viewer's request to the first byte of the snapshot, for
#    each path (newer viewer peer-to-peer and relay, older viewer
#    peer-to-peer and relay): the median of KIV_BENCH_REQUESTS (10)
#    requests each, taken in turns so that the paths share the machine's
#    moments alike;
#  - bytes per second of 120 KB answers from the camera's lighttpd fetched
#    back to back by curl through a newer viewer's peer-to-peer session
#    (kivview proxy), and the same fetches over a plain TCP connection
#    from the viewer's host to the camera's web server through the same
#    two NATs (a port forwarded on the camera's router for this part only).
#    KIV_BENCH_ROUNDS (3) rounds of KIV_BENCH_FETCHES (1000) answers each
#    way, in turns; the medians. The figure is the session's over the plain one.
# KIV_BENCH_WAN_DELAY (0) sets the world's WAN delay, each way on each
# router's uplink. Needs root. The world goes down however the run ends.
# shellcheck disable=SC2015,SC2016 # "a && b || die" is meant; the viewer's shell expands its own variables
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
self="$root/bench/world.sh"
answer_size=122880

# _fetch URL COUNT SIZE (run in the viewer's host): fetches URL COUNT times
# back to back with one curl, whose start (some 10 ms) is thus not the
# measure; each answer on a connection of its own, as both servers close
# it, and checked for status 200 and SIZE bytes. Prints "BYTES MILLISECONDS".
if [ "${1:-}" = _fetch ]; then
    url=$2 count=$3 size=$4
    batch=$(for i in $(seq "$count"); do printf 'url = "%s?%d"\noutput = "/dev/null"\n' "$url" "$i"; done)
    t0=$(date +%s%N)
    out=$(curl -sS --max-time 120 -w '%{http_code} %{size_download}\n' -K - <<<"$batch") ||
        { echo "fetches from $url failed" >&2; exit 1; }
    t1=$(date +%s%N)
    good=$(grep -cx "200 $size" <<<"$out")
    [ "$good" = "$count" ] || { echo "of $count fetches from $url, $good answered 200 with $size bytes" >&2; exit 1; }
    echo "$((count * size)) $(((t1 - t0) / 1000000))"
    exit 0
fi

fail() {
    echo "bench/world: $*" >&2
    exit 1
}
[ "$(id -u)" = 0 ] || { echo "bench/world: needs root (network namespaces); run: sudo bench/run world" >&2; exit 2; }

build=${KIV_BUILD_DIR:-${KIV_BENCH_BUILD:-$root/build/default}}
requests=${KIV_BENCH_REQUESTS:-10}
rounds=${KIV_BENCH_ROUNDS:-3}
fetches=${KIV_BENCH_FETCHES:-1000}
delay=${KIV_BENCH_WAN_DELAY:-0}
for v in "KIV_BENCH_REQUESTS=$requests" "KIV_BENCH_ROUNDS=$rounds" "KIV_BENCH_FETCHES=$fetches"; do
    [[ "${v#*=}" =~ ^[1-9][0-9]{0,5}$ ]] || fail "${v%%=*} wants a count from 1, not '${v#*=}'"
done
[[ "$delay" =~ ^[0-9]{1,4}$ ]] || fail "KIV_BENCH_WAN_DELAY wants milliseconds, not '$delay'"
. "$root/bench/lib/world_bench.sh"
world_bench_setup kivbench world-run

up=0 proxy="" forwarded=0
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    trap - EXIT INT TERM
    [ -n "$proxy" ] && kill -INT "$proxy" 2>/dev/null && wait "$proxy" 2>/dev/null
    [ "$forwarded" = 1 ] && "$world" unforward camera 80 >/dev/null 2>&1
    if [ "$up" = 1 ]; then
        "$world" down >/dev/null 2>&1 || echo "bench/world: lab/world down failed; run: KIV_WORLD_NAME=$KIV_WORLD_NAME $world down" >&2
    fi
}
trap cleanup EXIT
trap 'echo "bench/world: interrupted" >&2; exit 130' INT TERM

up=1
"$world" up --wan-delay "$delay" >"$work.up.log" 2>&1 || { cat "$work.up.log" >&2; fail "the world did not come up"; }
rm -rf "$work"
mkdir -p "$work"
head -c "$answer_size" /dev/urandom >"$www/answer.bin" || fail "cannot put the answer into $www"

registrations() {
    local n
    n=$(grep -c "registered KIVWORLD1 from" "$logs/cloud.log" 2>/dev/null)
    echo "${n:-0}"
}
# The agent registers again from a new port after every request; a viewer
# asking before that would be sent to the old one.
seen=0
next_registration() {
    local _
    for _ in $(seq 300); do
        if [ "$(registrations)" -gt "$seen" ]; then
            seen=$(registrations)
            return 0
        fi
        sleep 0.1
    done
    fail "the agent did not register again (see $logs/agent.log, $logs/cloud.log)"
}
field() { grep -o 'kivview: path=.*' "$2" | tail -1 | tr ' ' '\n' | sed -n "s/^$1=//p"; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# ---- time to the first byte
paths=("030000 p2p" "030000 relay" "020900 p2p" "020900 relay")
for i in $(seq "$requests"); do
    for p in "${paths[@]}"; do
        read -r version mode <<<"$p"
        next_registration
        tag="$version-$mode"
        err="$work/$tag.$i.log"
        "$world" exec viewer sh -c 'exec kivview --cloud "$KIV_WORLD_CLOUD" --camera "$KIV_WORLD_CAMERA" "$@"' \
            kivview --viewer-version "$version" --mode "$mode" get -o "$work/$tag.jpg" /snapshot.jpg \
            >/dev/null 2>"$err" || fail "$tag request $i: kivview ended with status $? (see $err)"
        [ "$(field path "$err")" = "$mode" ] || fail "$tag request $i took path $(field path "$err") (see $err)"
        cmp -s "$work/$tag.jpg" "$www/snapshot.jpg" || fail "$tag request $i: the snapshot differs from the served one"
        field first_byte_ms "$err" >>"$work/$tag.ms"
        field punch_ms "$err" >>"$work/$tag.punch"
    done
done

# ---- bytes per second: through the session and plain
next_registration
"$world" exec viewer sh -c 'exec kivview --cloud "$KIV_WORLD_CLOUD" --camera "$KIV_WORLD_CAMERA" "$@"' \
    kivview --viewer-version 030000 --mode p2p proxy >"$work/proxy.out" 2>"$work/proxy.log" &
proxy=$!
for _ in $(seq 300); do
    grep -q '^HTTP ' "$work/proxy.out" 2>/dev/null && break
    kill -0 "$proxy" 2>/dev/null || break
    sleep 0.05
done
http=$(awk '$1 == "HTTP" {print $2}' "$work/proxy.out")
[ -n "$http" ] || fail "kivview proxy gave no HTTP port (see $work/proxy.log)"
session_url="http://127.0.0.1:$http/answer.bin"

forwarded=1
fwd=$("$world" forward camera 80) || fail "cannot forward the camera's port 80"
plain_url="http://$(echo "$fwd" | sed -n 's/.* from \([0-9.]*:80\)$/\1/p')/answer.bin"
[ "$plain_url" != "http:///answer.bin" ] || fail "lab/world forward said: $fwd"

for url in "$session_url" "$plain_url"; do
    "$world" exec viewer curl -sS --max-time 20 -o "$work/answer.bin" "$url" &&
        cmp -s "$work/answer.bin" "$www/answer.bin" || fail "the answer from $url differs from the served one"
done
for _ in $(seq "$rounds"); do
    for way in session plain; do
        url=$session_url
        [ $way = plain ] && url=$plain_url
        read -r bytes ms <<<"$("$world" exec viewer bash "$self" _fetch "$url" "$fetches" "$answer_size")"
        [ -n "${ms:-}" ] || fail "the $way fetches failed"
        echo $((bytes * 1000 / ms)) >>"$work/$way.bps"
    done
done
"$world" unforward camera 80 >/dev/null || fail "cannot take the forward off again"
forwarded=0
kill -INT "$proxy"
wait "$proxy"
status=$?
proxy=""
[ "$status" = 0 ] || fail "kivview proxy ended with status $status (see $work/proxy.log)"
[ "$(field path "$work/proxy.log")" = p2p ] || fail "the proxy's session was not peer-to-peer (see $work/proxy.log)"

echo "camera and viewer each behind an eim NAT, WAN delay $delay ms each way on each uplink"
echo "request to the snapshot's first byte, medians of $requests (ms):"
printf '%-14s %-12s %s\n' path "first byte" "of it the punch wait (punch_ms)"
for p in "${paths[@]}"; do
    read -r version mode <<<"$p"
    label="older $mode"
    [ "$version" = 030000 ] && label="newer $mode"
    printf '%-14s %-12s %s\n' "$label" "$(median <"$work/$version-$mode.ms")" "$(median <"$work/$version-$mode.punch")"
done
session=$(median <"$work/session.bps")
plain=$(median <"$work/plain.bps")
echo "bytes per second (120 KB answers, median of $rounds rounds of $fetches): $session through the session, $plain plain TCP"
echo "world: $(awk -v a="$session" -v b="$plain" 'BEGIN {printf "%.2f", a / b}') (goal 0.3)"
