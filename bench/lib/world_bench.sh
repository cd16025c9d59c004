# Sourced by the benchmarks that run in lab/world. world_bench_setup NAME WORK
# names the world NAME, sets world, logs, www and work (the run's files under
# $build/bench/WORK), and builds what the world runs; the caller sets root
# and build and defines fail.
world_bench_setup() {
    export KIV_WORLD_NAME=$1 KIV_WORLD_BUILD="$build"
    unset KIV_WORLD_CLOUD_OPTS
    world="$root/lab/world"
    logs="$build/world/$KIV_WORLD_NAME"
    www="/run/kiv-world/$KIV_WORLD_NAME/cam1/web/www"
    work="$build/bench/$2"
    "$root/tools/deps" product base lab-cloud tunnel world rendezvous || fail "tools/deps could not install the packages"
    cmake --preset default -S "$root" -B "$build" >/dev/null || fail "configure failed"
    cmake --build "$build" -j8 --target kiv-netns kivagent kiv-camera-emu camera-rtsp kiv_sample_plugin \
        kiv_lab_web_media kivcloud kivrelay kivview >/dev/null || fail "build failed"
}
