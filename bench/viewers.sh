#!/bin/bash
# Ten viewers of one camera started together in the NAT world (lab/world, a
# world of the benchmark's own, both NATs eim), once the camera has
# registered: the paths mixed (newer and older viewers, peer-to-peer and
# relay, in turns), each fetching /snapshot.jpg and checked against what
# the camera's lighttpd serves.
#
# The camera takes one request per rendezvous pass, so the last viewer can
# be served no sooner than the camera's passes for all ten allow. The
# figure is the time from the start until the last viewer is served over
# the sum of the camera's own cycles for those requests, each from the
# request sent to the camera to the camera's next registration, read from
# the cloud server's log (its lines carry the monotonic time) in the same
# run. Near 1 the queue adds nothing to what the camera itself takes.
# Also: the median cycle per path.
#
# KIV_BENCH_WAN_DELAY (0) sets the world's WAN delay, each way on each
# router's uplink. Needs root. The world goes down however the run ends.
# shellcheck disable=SC2015,SC2016 # "a && b || die" is meant; the viewer's shell expands its own variables
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
viewers=10

fail() {
    echo "bench/viewers: $*" >&2
    exit 1
}
[ "$(id -u)" = 0 ] || { echo "bench/viewers: needs root (network namespaces); run: sudo bench/run viewers" >&2; exit 2; }

build=${KIV_BUILD_DIR:-${KIV_BENCH_BUILD:-$root/build/default}}
delay=${KIV_BENCH_WAN_DELAY:-0}
[[ "$delay" =~ ^[0-9]{1,4}$ ]] || fail "KIV_BENCH_WAN_DELAY wants milliseconds, not '$delay'"
. "$root/bench/lib/world_bench.sh"
world_bench_setup kivbenchviewers viewers-run

up=0
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    trap - EXIT INT TERM
    if [ "$up" = 1 ]; then
        "$world" down >/dev/null 2>&1 || echo "bench/viewers: lab/world down failed; run: KIV_WORLD_NAME=$KIV_WORLD_NAME $world down" >&2
    fi
}
trap cleanup EXIT
trap 'echo "bench/viewers: interrupted" >&2; exit 130' INT TERM

up=1
mkdir -p "$(dirname "$work")"
"$world" up --wan-delay "$delay" >"$work.up.log" 2>&1 || { cat "$work.up.log" >&2; fail "the world did not come up"; }
rm -rf "$work"
mkdir -p "$work"

for _ in $(seq 300); do
    grep -q "registered KIVWORLD1 from" "$logs/cloud.log" 2>/dev/null && break
    sleep 0.1
done
grep -q "registered KIVWORLD1 from" "$logs/cloud.log" || fail "the agent did not register (see $logs/agent.log)"
start_line=$(wc -l <"$logs/cloud.log")

paths=("030000 p2p" "030000 relay" "020900 p2p" "020900 relay")
t0=$(date +%s%N)
for i in $(seq 0 $((viewers - 1))); do
    read -r version mode <<<"${paths[$((i % 4))]}"
    (
        "$world" exec viewer sh -c 'exec kivview --cloud "$KIV_WORLD_CLOUD" --camera "$KIV_WORLD_CAMERA" "$@"' \
            kivview --timeout 30 --viewer-version "$version" --mode "$mode" get -o "$work/$i.jpg" /snapshot.jpg \
            >/dev/null 2>"$work/$i.log"
        echo "$? $(date +%s%N) $version $mode" >"$work/$i.end"
    ) &
done
wait

served=0 last=$t0
for i in $(seq 0 $((viewers - 1))); do
    read -r status end version mode <"$work/$i.end"
    if [ "$status" = 0 ] && cmp -s "$work/$i.jpg" "$www/snapshot.jpg"; then
        served=$((served + 1))
        [ "$end" -gt "$last" ] && last=$end
    else
        echo "viewer $i ($version $mode): status $status$( [ "$status" = 0 ] && echo ", its snapshot differs from the served one") (see $work/$i.log)" >&2
    fi
done

# The camera's cycle for the last request ends with its registration,
# which may come after that viewer is served.
since() { tail -n +"$((start_line + 1))" "$logs/cloud.log" | grep -c "$1"; }
for _ in $(seq 300); do
    [ "$(since "registered KIVWORLD1 from")" -ge "$(since " sent, relayid ")" ] && break
    sleep 0.1
done

# Each request sent to the camera, with the camera's next registration:
# "<path> <cycle ms>". A registration again from the port the request went
# to (the camera had not yet taken it) does not end it.
tail -n +"$((start_line + 1))" "$logs/cloud.log" | awk '
    / sent, relayid / {
        if (open) { print path, "lost"; }
        version = $0; sub(/.*\(version /, "", version); sub(/\).*/, "", version)
        weight = $NF
        path = version "-" (weight >= 7 ? "relay" : "p2p")
        sent = $1; open = 1; at = $0; sub(/.* at /, "", at); sub(/:.*/, "", at)
        port = $0; sub(/.* at [0-9.]*:/, "", port); sub(/: .*/, "", port)
        next
    }
    / registered KIVWORLD1 from / && open {
        from = $0; sub(/.* from [0-9.]*:/, "", from); sub(/ .*/, "", from)
        if (from == port) next
        printf "%s %d\n", path, ($1 - sent) * 1000 + 0.5
        open = 0
    }
    END { if (open) print path, "open" }' >"$work/cycles"

cycles_ms=$(awk '$2 ~ /^[0-9]+$/ {s += $2} END {print s + 0}' "$work/cycles")
requests=$(wc -l <"$work/cycles")
median() { sort -n | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "camera and viewer each behind an eim NAT, WAN delay $delay ms each way on each uplink"
echo "$requests requests sent to the camera for $viewers viewers; the camera's cycle, request to its next registration (ms):"
printf '%-14s %-8s %s\n' path requests "median cycle"
for p in "${paths[@]}"; do
    read -r version mode <<<"$p"
    n=$(grep -c "^$version-$mode " "$work/cycles")
    printf '%-14s %-8s %s\n' "$version $mode" "$n" "$(awk -v p="$version-$mode" '$1 == p && $2 ~ /^[0-9]+$/ {print $2}' "$work/cycles" | median)"
done
grep -q " lost$\| open$" "$work/cycles" && echo "requests without the camera's next registration: $(grep -c " lost$\| open$" "$work/cycles")"
last_ms=$(((last - t0) / 1000000))
echo "sum of the camera's cycles: $cycles_ms ms; the last viewer served after $last_ms ms"
awk -v n="$served" -v of="$viewers" -v l="$last_ms" -v c="$cycles_ms" 'BEGIN {
    printf "viewers: %d of %d served, last after %.1f s, %.2f x the agent'"'"'s cycles (goal 10 of 10, 1.1x)\n", n, of, l / 1000, (c > 0 ? l / c : 0) }'
