#!/bin/sh
# Builds and runs the relay benchmark: throughput against a direct copy and v2ray, then the memory of
# idle relayed connections (splice and pooled-copy paths).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
seconds=${1:-2}
rounds=${2:-3}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 relay_bench >/dev/null
bin=$build/bench/relay_bench
"$bin" --idle 1000 --pooled
"$bin" --idle 1000
"$bin" "$seconds" "$rounds"
