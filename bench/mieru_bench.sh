#!/bin/sh
# Builds and runs the mieru benchmark: iperf3 downloads through the engine's mieru outbound and inbound
# against the engine's ss outbound to ss-server with aes-128-gcm (needs iperf3 and shadowsocks-libev).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 mieru_bench >/dev/null
"$build/bench/mieru_bench" "${1:-1G}" "${2:-3}"
