#!/bin/sh
# Builds and runs the Shadowsocks outbound benchmark: iperf3 through the engine's port forward and ss
# outbound against ss-tunnel, both to the same ss-server with aes-256-gcm (needs iperf3 and
# shadowsocks-libev).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 ss_outbound_bench >/dev/null
"$build/bench/ss_outbound_bench" "${1:-5}" "${2:-3}"
