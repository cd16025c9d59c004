#!/bin/sh
# Triple-DES throughput of kiv_encrypt against OpenSSL on a 460800-byte
# answer. KIV_BUILD_DIR picks the build directory (default build/default);
# DES3_ARMHF=1 builds for the camera target and runs under qemu-arm.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/tools/deps"
if [ "${DES3_ARMHF:-0}" = 1 ]; then
    dir=${KIV_BUILD_DIR:-build/armhf}
    cmake --preset armhf -B "$dir" >/dev/null
    cmake --build "$dir" -j2 --target des3_bench >/dev/null
    exec qemu-arm -L /usr/arm-linux-gnueabihf "$dir/bench/des3/des3_bench" "${DES3_ROUNDS:-7}"
fi
dir=${KIV_BUILD_DIR:-build/default}
cmake --preset default -B "$dir" >/dev/null
cmake --build "$dir" -j2 --target des3_bench >/dev/null
exec "$dir/bench/des3/des3_bench" "${DES3_ROUNDS:-15}"
