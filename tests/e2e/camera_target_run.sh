#!/bin/sh
# camera_target_run.sh TARGET_BUILD TEST [ARG...]: runs a world test with
# the cameras' agent and plugin from the camera's target build (lab/world
# --camera-arch armhf), every other party from this build. Without that
# build (tools/test armhf makes it) the test is skipped, saying where it
# looked.
set -u
build=$1
shift
for f in src/agent/kivagent lab/plugin/sample/kivplugin.so target-emulator; do
    if [ ! -e "$build/$f" ]; then
        echo "SKIP: no armhf build at $build ($f is missing); tools/test armhf, or" \
            "cmake --preset armhf && cmake --build --preset armhf, builds it"
        exit 77
    fi
done
emulator=$(head -n 1 "$build/target-emulator")
command -v "$emulator" >/dev/null || {
    echo "SKIP: $emulator is not installed (tools/deps)"
    exit 77
}
# A build left from an older checkout would test older code: say which.
echo "camera agent: $build/src/agent/kivagent, built $(date -u -r "$build/src/agent/kivagent" '+%F %T UTC'), under $emulator"
KIV_WORLD_CAMERA_ARCH=armhf KIV_WORLD_ARMHF_BUILD=$build exec "$@"
