#!/bin/sh
# User-space instructions per connection of the engine's loops in the Shadowsocks server benchmark's
# work mode, for machines without hardware counters: two runs under callgrind (300 and 900
# connections after the warm-up), the loops' totals subtracted and divided by the difference.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BUILD_DIR:-$root/build/release}/bench/ss_server_bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
loops_total() {
  total=0
  for f in "$out/$1"-*; do
    # The loops' threads are the ones started by the runtime.
    if grep -q "Runtime::Start" "$f"; then
      total=$((total + $(grep -m1 '^summary:' "$f" | awk '{print $2}')))
    fi
  done
  echo "$total"
}
for n in 300 900; do
  valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$out/cg$n" "$bin" work "$n" 1 \
    >/dev/null 2>&1
done
a=$(loops_total cg300)
b=$(loops_total cg900)
echo "engine loops: $(((b - a) / 600)) user instructions per connection"
