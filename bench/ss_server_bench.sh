#!/bin/sh
# Builds and runs the Shadowsocks server benchmark: iperf3 and short HTTP connections through ss-tunnel
# to the engine's server and, in the same run, to shadowsocks-libev's ss-server (aes-256-gcm).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 ss_server_bench >/dev/null
"$build/bench/ss_server_bench" "${1:-5}" "${2:-3}" "${3:-300}"
