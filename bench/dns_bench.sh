#!/bin/sh
# Builds and runs the DNS benchmark: UDP answers from memory through the engine's DNS relay on one
# thread against dnsmasq answering the same names from its cache, on loopback, in the same run.
#   bench/dns_bench.sh [seconds [rounds [names]]]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
seconds=${1:-2}
rounds=${2:-5}
names=${3:-1000}
bench_build dns_bench 4

bench_workdir
i=0
while [ "$i" -lt "$names" ]; do
  echo "10.$((i / 65536 % 256)).$((i / 256 % 256)).$((i % 256)) h$i.bench.test"
  i=$((i + 1))
done >"$dir/hosts"
chmod 644 "$dir/hosts"
start_dnsmasq "$dir/hosts"
kdig +short +retry=0 +time=1 @127.0.0.1 -p "$port" h1.bench.test A >/dev/null

echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/dns_bench" --hosts "$dir/hosts" --reference "$port" --reference-pid "$pid" --seconds "$seconds" --rounds "$rounds"
