#!/bin/sh
# Builds and runs the DNS benchmark: UDP answers from memory through the engine's DNS relay on one
# thread against dnsmasq answering the same names from its cache, on loopback, in the same run.
#   bench/dns_bench.sh [seconds [rounds [names]]]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
seconds=${1:-2}
rounds=${2:-5}
names=${3:-1000}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 dns_bench >/dev/null

# dnsmasq drops privileges: its files live in a directory every user can read.
dir=$(mktemp -d)
chmod 755 "$dir"
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
i=0
while [ "$i" -lt "$names" ]; do
  echo "10.$((i / 65536 % 256)).$((i / 256 % 256)).$((i % 256)) h$i.bench.test"
  i=$((i + 1))
done >"$dir/hosts"
chmod 644 "$dir/hosts"

# A port free for both UDP and TCP (dnsmasq takes both); tried again if dnsmasq loses it meanwhile.
free_port() {
  python3 -c '
import socket
while True:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind(("127.0.0.1", u.getsockname()[1]))
        print(u.getsockname()[1])
        break
    except OSError:
        pass
'
}
for attempt in 1 2 3 4 5; do
  port=$(free_port)
  dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$dir/hosts" \
    --listen-address=127.0.0.1 --bind-interfaces --port="$port" --cache-size=10000 --pid-file= &
  pid=$!
  sleep 0.5
  kill -0 "$pid" 2>/dev/null && break
  pid=
done
[ -n "$pid" ] || { echo "dnsmasq did not start" >&2; exit 1; }
kdig +short +retry=0 +time=1 @127.0.0.1 -p "$port" h1.bench.test A >/dev/null

echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/dns_bench" --hosts "$dir/hosts" --reference "$port" --reference-pid "$pid" --seconds "$seconds" --rounds "$rounds"
