#!/bin/sh
# The agent's footprint on the camera: the stripped armhf kivagent of the
# README's product-only build (MinSizeRel, pugixml linked in statically, the
# dynamic C and C++ runtimes), and beside it the same build with the SDK's
# shared pugixml (KIV_SHARED_PUGIXML), without link-time optimisation
# (KIV_LTO=OFF) and with the C++ runtime linked in (KIV_STATIC_CXX_RUNTIME);
# what the README build would lose by two flags it does not use (no C++
# exceptions, no position-independent executable), and the XPath code of
# pugixml in it, which an SDK's pugixml built with one section per function
# would let the linker drop;
# the C and C++ runtime versions the binary needs; and the idle agent's
# resident memory against a minimal C program's, both measured here and now.
# With KIV_PUGIXML_SOURCE naming pugixml's source (the same release as the
# SDK's, e.g. from apt-get source), also the README build with pugixml as a
# camera SDK builds it from that source (its own CMake, MinSizeRel, static)
# and with it compiled into the agent (-DKIV_PUGIXML_SOURCE).
# KIV_BUILD_DIR picks the host build directory (default build/default).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/tools/deps"
prefix=${KIV_CROSS_PREFIX:-arm-linux-gnueabihf-}
out=build/footprint
mkdir -p "$out"
tmp=$(mktemp -d)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

# armhf product builds, as a camera maker makes them.
armhf_size() { # NAME CMAKE-ARGS...
    name=$1
    shift
    cmake -S . -B "$out/$name" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DKIV_LAB=OFF -DBUILD_TESTING=OFF "$@" >"$out/$name.log" 2>&1 ||
        { cat "$out/$name.log" >&2; exit 1; }
    cmake --build "$out/$name" -j6 --target kivagent >>"$out/$name.log" 2>&1 ||
        { cat "$out/$name.log" >&2; exit 1; }
    "${prefix}strip" -o "$out/$name/kivagent.stripped" "$out/$name/src/agent/kivagent"
    stat -c %s "$out/$name/kivagent.stripped"
}
needs() { "${prefix}readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' '; }
kb() { echo $(( ($1 + 1023) / 1024 )); }

# The highest version of each runtime's symbols the binary asks for.
runtime_needs() { # BINARY
    "${prefix}objdump" -T "$1" | grep -o '(GLIBC\(XX\)\{0,1\}_[0-9.]*)' | tr -d '()' |
        sort -t_ -k1,1 -k2V | awk -F_ '{top[$1]=$0} END {printf "%s %s", top["GLIBC"], top["GLIBCXX"]}'
}

readme=$(armhf_size armhf)
shared=$(armhf_size armhf-shared-pugixml -DKIV_SHARED_PUGIXML=ON)
nolto=$(armhf_size armhf-no-lto -DKIV_LTO=OFF)
stat_cxx=$(armhf_size armhf-static-cxx -DKIV_STATIC_CXX_RUNTIME=ON)
noexc=$(armhf_size armhf-no-exceptions -DCMAKE_CXX_FLAGS=-fno-exceptions)
# The build asks for position-independent code itself, so a toolchain
# whose compilers append -fno-pie -no-pie to every call (its other tools
# the real ones) stands in for an SDK without PIE.
# It lives beside the builds, not in this run's scratch directory: their
# caches name its compilers, and the next run must find them there.
nopie_dir="$root/$out/nopie-toolchain"
nopie_prefix="$nopie_dir/$(basename "$prefix")"
rm -rf "$nopie_dir"
mkdir "$nopie_dir"
real_gcc=$(command -v "${prefix}gcc")
for t in "${real_gcc%gcc}"*; do
    ln -s "$t" "$nopie_dir/${t##*/}"
done
for c in gcc g++; do
    rm "$nopie_prefix$c"
    printf '#!/bin/sh\nexec %s "$@" -fno-pie -no-pie\n' "$(command -v "${prefix}$c")" >"$nopie_prefix$c"
    chmod +x "$nopie_prefix$c"
done
nopie=$(armhf_size armhf-no-pie -DKIV_CROSS_PREFIX="$nopie_prefix")
both=$(armhf_size armhf-no-exceptions-no-pie -DKIV_CROSS_PREFIX="$nopie_prefix" -DCMAKE_CXX_FLAGS=-fno-exceptions)
# XPath: pugixml's functions and tables named for it, each counted once.
xpath=$("${prefix}nm" -C -S -t d "$out/armhf/src/agent/kivagent" |
    awk 'NF >= 4 && /pugi/ && /xpath/ && !seen[$1]++ {n += $2} END {print n + 0}')
exports=$("${prefix}nm" -D --defined-only "$out/armhf/src/agent/kivagent" | wc -l)
if [ -n "${KIV_PUGIXML_SOURCE:-}" ]; then
    pugi_src=$(cd "$KIV_PUGIXML_SOURCE" && pwd)
    [ -f "$pugi_src/CMakeLists.txt" ] ||
        { echo "footprint: KIV_PUGIXML_SOURCE=$KIV_PUGIXML_SOURCE is not pugixml's source tree" >&2; exit 1; }
    pugi_sdk="$out/pugixml-sdk"
    { cmake -S "$pugi_src" -B "$pugi_sdk/build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$pugi_sdk/prefix" &&
        cmake --build "$pugi_sdk/build" -j6 && cmake --install "$pugi_sdk/build"; } >"$out/pugixml-sdk.log" 2>&1 ||
        { cat "$out/pugixml-sdk.log" >&2; exit 1; }
    sdk_pugi=$(armhf_size armhf-sdk-pugixml -Dpugixml_DIR="$pugi_sdk/prefix/lib/cmake/pugixml")
    in_agent=$(armhf_size armhf-pugixml-source -DKIV_PUGIXML_SOURCE="$pugi_src")
fi
echo "armhf kivagent, stripped, README build (pugixml static, dynamic C and C++ runtimes): $readme bytes ($(kb "$readme") KB); needs $(needs "$out/armhf/kivagent.stripped")"
echo "armhf kivagent, stripped, shared pugixml (KIV_SHARED_PUGIXML=ON): $shared bytes ($(kb "$shared") KB); needs $(needs "$out/armhf-shared-pugixml/kivagent.stripped")"
echo "armhf kivagent, stripped, no link-time optimisation (KIV_LTO=OFF): $nolto bytes ($(kb "$nolto") KB)"
echo "armhf kivagent, stripped, C++ runtime linked statically: $stat_cxx bytes ($(kb "$stat_cxx") KB); needs $(needs "$out/armhf-static-cxx/kivagent.stripped")"
echo "armhf kivagent, stripped, README build with -fno-exceptions: $noexc bytes ($(kb "$noexc") KB)"
echo "armhf kivagent, stripped, README build not position-independent (-fno-pie -no-pie): $nopie bytes ($(kb "$nopie") KB)"
echo "armhf kivagent, stripped, README build with both: $both bytes ($(kb "$both") KB)"
echo "armhf kivagent, README build: $xpath bytes of pugixml's XPath code and tables, which nothing calls"
echo "armhf kivagent, README build, highest runtime versions asked for: $(runtime_needs "$out/armhf/kivagent.stripped")"
echo "armhf kivagent exports $exports dynamic symbols"
if [ -n "${KIV_PUGIXML_SOURCE:-}" ]; then
    echo "armhf kivagent, stripped, pugixml static as an SDK builds it from its source (its CMake, MinSizeRel): $sdk_pugi bytes ($(kb "$sdk_pugi") KB)"
    echo "armhf kivagent, stripped, pugixml's source compiled into the agent (KIV_PUGIXML_SOURCE): $in_agent bytes ($(kb "$in_agent") KB); needs $(needs "$out/armhf-pugixml-source/kivagent.stripped")"
fi

# Resident memory of the idle agent (host build): registered with a
# one-shot cloud server, waiting. The emulated camera's segments live in an
# IPC namespace of this run when the machine allows one.
dir=${KIV_BUILD_DIR:-build/default}
cmake --preset default -B "$dir" >/dev/null
cmake --build "$dir" -j6 --target kivagent kiv-camera-emu kiv-cloud-once kiv_sample_plugin >/dev/null
cc -O2 -o "$tmp/minimal" -x c - <<'C'
#include <unistd.h>
int main(void) { pause(); return 0; }
C
rss_kb() { sed -n 's/^VmRSS:[ \t]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }

"$tmp/minimal" &
minimal=$!
pids="$pids $minimal"

addr=127.77.0.9
"$dir/lab/cloud/kiv-cloud-once" "$addr" >"$tmp/cloud.log" 2>&1 &
pids="$pids $!"
sleep 0.3
if unshare --ipc true 2>/dev/null; then
    wrap="unshare --ipc"
else
    wrap="flock /tmp/kiv-shm.lock"
fi
# The agent takes every KIV_ variable in its environment for a setting and
# refuses to start on one it does not know: the bench's own stay out of it.
# shellcheck disable=SC2016,SC2086
env -u KIV_BUILD_DIR -u KIV_CROSS_PREFIX -u KIV_SYSROOT -u KIV_CROSS_PROCESSOR -u KIV_PUGIXML_SOURCE \
    KIV_CONFIG=/dev/null KIV_PLUGIN_PATH="$dir/lab/plugin/sample" \
    $wrap "$dir/lab/camera_emu/kiv-camera-emu" run -- sh -c \
    'echo $$ >"$1/agent.pid"; exec "$2" BENCHCAM1 "$3" 2>"$1/agent.err"' sh "$tmp" \
    "$root/$dir/src/agent/kivagent" "$addr" >"$tmp/emu.log" 2>&1 &
pids="$pids $!"
agent=""
for _ in $(seq 1 100); do
    if grep -q "answered" "$tmp/cloud.log" 2>/dev/null && [ -s "$tmp/agent.pid" ]; then
        agent=$(cat "$tmp/agent.pid")
        break
    fi
    sleep 0.1
done
[ -n "$agent" ] || { echo "footprint: the agent did not register" >&2; cat "$tmp"/*.log "$tmp/agent.err" >&2 2>/dev/null; exit 1; }
sleep 1
agent_rss=$(rss_kb "$agent")
minimal_rss=$(rss_kb "$minimal")
pids="$pids $agent"
echo "idle kivagent resident memory: $agent_rss kB; minimal C program: $minimal_rss kB (ratio $(awk "BEGIN{printf \"%.1f\", $agent_rss/$minimal_rss}"))"
echo "footprint: $readme bytes stripped armhf kivagent, README build (goal < 204800)"
