#!/bin/sh
# Builds and runs the protocol server benchmark: iperf3 through v2ray's dokodemo-door and its VLESS,
# VMess or Trojan outbound, to the engine's server and to the reference server (v2ray's; the Debian
# trojan server), in one run (needs v2ray, trojan, iperf3, openssl).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 protocol_server_bench >/dev/null
"$build/bench/protocol_server_bench" "${1:-5}" "${2:-3}" ${3:+"$3"}
