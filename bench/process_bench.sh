#!/bin/sh
# Builds `core` and the load tools (mixed_bench's drive mode, relay_bench's plain relay) with
# optimisation into build/bench and runs bench/process_bench.py: the real `core` process, started as
# scripts/run.sh starts it, driven from outside against tinyproxy, microsocks, v2ray, socat and dnsmasq
# in the same run.
#   bench/process_bench.sh [rounds (5)] [seconds per road (2)] [seconds per transfer (3)] [further
#                          arguments of process_bench.py, e.g. --only requests,dns]
# BUILD_DIR overrides build/bench; JOBS the build's parallelism (4). With --cpus LIST the build runs on
# those processors too, and process_bench.py pins every process of the run to them.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
rounds=${1:-5}
seconds=${2:-2}
transfer=${3:-3}
[ $# -gt 3 ] && shift 3 || shift $#
cpus=
prev=
for a in "$@"; do
  [ "$prev" = --cpus ] && cpus=$a
  case $a in --cpus=*) cpus=${a#--cpus=} ;; esac
  prev=$a
done
pin=
[ -n "$cpus" ] && pin="taskset -c $cpus"
[ -f "$build/build.ninja" ] ||
  $pin cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEX_BENCH=ON >/dev/null
$pin cmake --build "$build" -j "${JOBS:-4}" --target core mixed_bench relay_bench >/dev/null
exec python3 "$root/bench/process_bench.py" --build "$build" --rounds "$rounds" --seconds "$seconds" \
  --transfer-seconds "$transfer" --dns-seconds "$seconds" "$@"
