#!/bin/sh
# Builds and runs the kcptun benchmark: iperf3 through the engine's kcptun client and through
# kcptun-client, both to the same kcptun-server with default settings (needs iperf3 and kcptun).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 kcptun_bench >/dev/null
"$build/bench/kcptun_bench" "${1:-5}" "${2:-3}"
