#!/bin/sh
# Cached answers per second: the local DNS server (chain and resolver, dnsmasq as its upstream) against
# dnsmasq answering the same name from its own cache, both asked by dnsperf with the same query file
# in the same run, in alternating rounds.
#   bench/local_dns_bench.sh [seconds [rounds [clients]]]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
seconds=${1:-3}
rounds=${2:-5}
clients=${3:-4}
command -v dnsperf >/dev/null || { echo "dnsperf missing (scripts/setup.sh)" >&2; exit 1; }
bench_build local_dns_bench 3

bench_workdir
echo "192.0.2.10 cached.bench.test" >"$dir/hosts"
echo "cached.bench.test A" >"$dir/queries"
chmod 644 "$dir/hosts" "$dir/queries"
start_dnsmasq "$dir/hosts" --local-ttl=3600

# The engine's server reads nothing: it runs until its standard input (this fifo) closes.
mkfifo "$dir/stdin"
local_port=$(free_port)
"$build/bench/local_dns_bench" --upstream "$port" --listen "$local_port" <"$dir/stdin" >"$dir/engine.out" &
engine=$!
bench_pids="$bench_pids $engine"
exec 3>"$dir/stdin"
for i in $(seq 50); do
  [ -n "$(kdig +short +retry=0 +time=1 @127.0.0.1 -p "$local_port" cached.bench.test A 2>/dev/null)" ] && break
  sleep 0.1
done
[ "$(kdig +short +retry=0 +time=1 @127.0.0.1 -p "$port" cached.bench.test A)" = 192.0.2.10 ] ||
  { echo "dnsmasq does not answer" >&2; exit 1; }
[ "$(kdig +short +retry=0 +time=1 @127.0.0.1 -p "$local_port" cached.bench.test A)" = 192.0.2.10 ] ||
  { echo "the local server does not answer" >&2; exit 1; }

qps() {
  dnsperf -s 127.0.0.1 -p "$1" -d "$dir/queries" -l "$seconds" -c "$clients" -T "$clients" -q 200 2>&1 |
    awk '/Queries per second:/ {print $4}'
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }

echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), $rounds rounds of ${seconds}s, $clients clients"
ratios=
r=1
while [ "$r" -le "$rounds" ]; do
  ref=$(qps "$port")
  dns=$(qps "$local_port")
  ratio=$(awk -v a="$dns" -v b="$ref" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
  echo "round $r: local server $dns q/s, dnsmasq $ref q/s, ratio $ratio"
  ratios="$ratios $ratio"
  r=$((r + 1))
done
median=$(echo "$ratios" | tr ' ' '\n' | grep . | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
echo "memory: local server $(rss "$engine") KiB RSS, dnsmasq $(rss "$pid") KiB RSS"
echo "descriptors: local server $(fds "$engine"), dnsmasq $(fds "$pid")"
echo "dns/dnsmasq queries-per-second ratio $median (median of $rounds)"
exec 3>&-
wait "$engine" 2>/dev/null || true
bench_pids=$pid
