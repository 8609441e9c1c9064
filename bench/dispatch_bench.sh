#!/bin/sh
# Builds and runs the dispatcher benchmark: iperf3 throughput and 1-byte echo connections through the
# dispatcher's TCP road, against a direct connection and socat in the same run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 dispatch_bench >/dev/null
"$build/bench/dispatch_bench" "${1:-3}" "${2:-3}" "${3:-2000}"
