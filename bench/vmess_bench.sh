#!/bin/sh
# Builds and runs the VMess/VLESS outbound benchmark: iperf3 through the engine's port forward and
# its vmess/vless outbound against v2ray's dokodemo-door and its own outbound, to one v2ray server
# (needs v2ray, iperf3, openssl).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 vmess_bench >/dev/null
"$build/bench/vmess_bench" "${1:-5}" "${2:-3}"
