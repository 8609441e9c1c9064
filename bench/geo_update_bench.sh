#!/bin/sh
# Builds and runs the benchmark of 200 relayed connections while the geo updater replaces a 10 MiB
# country database, against the same relay without updates in the same run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 geo_update_bench >/dev/null
"$build/bench/geo_update_bench" "${1:-2}" "${2:-7}"
