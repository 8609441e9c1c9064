#!/bin/sh
# Builds and runs the mixed-port benchmark: short HTTP requests through its HTTP proxy and SOCKS5
# paths against tinyproxy and microsocks in the same run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 mixed_bench >/dev/null
"$build/bench/mixed_bench" "${1:-3}" "${2:-3000}" "${3:-8}"
