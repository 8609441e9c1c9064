# Set-up shared by the DNS benchmark scripts; sourced, not run. The sourcing script sets `root` first.
#   bench_build TARGET JOBS      configures $build when needed and builds TARGET
#   bench_workdir                makes $dir (readable by every user) and removes it, with the
#                                processes in $bench_pids, on exit
#   free_port                    prints a port free for both UDP and TCP on 127.0.0.1
#   start_dnsmasq HOSTS [ARGS]   starts dnsmasq on a free port with HOSTS as its only names; sets
#                                $port and $pid

build=${BUILD_DIR:-$root/build/bench}
bench_pids=

bench_build() {
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" -j"$2" "$1" >/dev/null
}

bench_cleanup() {
  for p in $bench_pids; do
    kill "$p" 2>/dev/null || true
  done
  rm -rf "$dir"
}

# dnsmasq drops privileges: its files live in a directory every user can read.
bench_workdir() {
  dir=$(mktemp -d)
  chmod 755 "$dir"
  trap bench_cleanup EXIT INT TERM
}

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

# Tried again on another port if dnsmasq loses the free one meanwhile.
start_dnsmasq() {
  hosts=$1
  shift
  pid=
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$hosts" \
      --listen-address=127.0.0.1 --bind-interfaces --port="$port" --cache-size=10000 "$@" --pid-file= &
    pid=$!
    sleep 0.5
    kill -0 "$pid" 2>/dev/null && break
    pid=
  done
  [ -n "$pid" ] || { echo "dnsmasq did not start" >&2; exit 1; }
  bench_pids="$bench_pids $pid"
}
