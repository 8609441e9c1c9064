#!/usr/bin/env bash
# The Shadowsocks codec benchmark. iperf3 runs to its server through one ss-server (shadowsocks-libev)
# twice over: behind a small tunnel on the engine's method codecs (bench/ss_codec_bench.cpp) and
# behind ss-tunnel, the same job done by shadowsocks-libev itself, taking turns within each round so
# that the machine's load hits both alike. Both sides run one thread. Prints each round's figures and
# the median of `ss-codec/ss-tunnel throughput ratio` per method (the target is at least 1.0).
#
#   bench/ss_codec_bench.sh [seconds per transfer (3)] [rounds (5)]
#
# Builds with optimisation into build/bench (BUILD_DIR overrides).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
seconds=${1:-3}
rounds=${2:-5}

for tool in iperf3 ss-server ss-tunnel awk python3; do
  command -v "$tool" >/dev/null || { echo "ss_codec_bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEX_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "${JOBS:-4}" --target ss_codec_bench >/dev/null
bin=$build/bench/ss_codec_bench

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "ss_codec_bench: nothing listens on port $1" >&2
  exit 1
}

iperf_port=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$iperf_port"

bps() {  # port
  iperf3 -c 127.0.0.1 -p "$1" -t "$seconds" -J | awk '
    /"sum_received":/ { r = 1 }
    /"bits_per_second":/ { if (r) { gsub(/[ ,\t]/, ""); split($0, kv, ":"); print kv[2]; exit } }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
gbit() { awk -v a="$1" 'BEGIN { printf "%.2f", a / 1e9 }'; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
password=bench-secret
for method in aes-256-gcm chacha20-ietf-poly1305; do
  server=$(free_port)
  ss-server -s 127.0.0.1 -p "$server" -k "$password" -m "$method" >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$server"
  tunnel=$(free_port)
  ss-tunnel -s 127.0.0.1 -p "$server" -l "$tunnel" -b 127.0.0.1 -L "127.0.0.1:$iperf_port" -k "$password" \
    -m "$method" >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$tunnel"
  codec=$(free_port)
  "$bin" --port "$codec" --server "$server" --to "$iperf_port" --method "$method" --password "$password" >/dev/null &
  pids+=($!)
  wait_port "$codec"
  ratios=""
  for ((i = 1; i <= rounds; i++)); do
    c=$(bps "$codec")
    t=$(bps "$tunnel")
    [[ -n $c && -n $t ]] || { echo "ss_codec_bench: no result from iperf3 ($method)" >&2; exit 1; }
    r=$(awk -v a="$c" -v b="$t" 'BEGIN { printf "%.2f", a / b }')
    ratios+="$r "
    echo "$method round $i: ss-codec $(gbit "$c") Gbit/s, ss-tunnel $(gbit "$t") Gbit/s, ratio $r"
  done
  echo "$method: ss-codec/ss-tunnel throughput ratio: $(tr ' ' '\n' <<<"$ratios" | grep . | median)"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
