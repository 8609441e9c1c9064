#!/usr/bin/env bash
# The relay benchmark. iperf3 (one stream and four) runs straight to its server, through the engine's
# relay (splice path and pooled copy, bench/relay_bench.cpp), through a plain relay of two blocking
# threads per connection (`relay_bench plain`, the reference for what any user-space copy costs here)
# and through socat, taking turns within each round so that the machine's load hits every road alike.
# Prints each round's ratios and their medians, the processor time that each relaying process spent
# per gigabyte moved (socat's forked children are counted once reaped), then what an idle relayed
# connection holds.
#
#   bench/relay_bench.sh [seconds per transfer (3)] [rounds (5)] [idle connections (10000)]
#
# Builds with optimisation into build/bench (BUILD_DIR overrides). Every transfer is checked for lost
# bytes. iperf3 stops counting at the end of a timed test, so the bytes still in flight (socket
# buffers, the relay) are missing from its received count even on the direct road; the script prints
# that gap, and after every iperf3 transfer sends a fixed amount through the same road with
# `relay_bench push` to a digest-checking sink, which must see every byte sent, in order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
seconds=${1:-3}
rounds=${2:-5}
idle=${3:-10000}

for tool in iperf3 socat awk; do
  command -v "$tool" >/dev/null || { echo "relay_bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEX_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "${JOBS:-4}" --target relay_bench >/dev/null
bin=$build/bench/relay_bench

# The relay holds two sockets per idle connection, and so does the child process that holds the
# clients and the sink.
want_fds=$((2 * idle + 200))
if (($(ulimit -Hn) < want_fds)); then ulimit -Hn "$want_fds" 2>/dev/null || true; fi
ulimit -Sn "$(ulimit -Hn)"
if (($(ulimit -Sn) < want_fds)); then
  fit=$((($(ulimit -Sn) - 200) / 2))
  echo "relay_bench: the descriptor limit $(ulimit -Sn) cannot be raised (needs CAP_SYS_RESOURCE) and holds" \
    "$fit idle connections, not $idle" >&2
  idle=$fit
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

wait_port() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "relay_bench: nothing listens on port $1" >&2
  exit 1
}

server_port=$("$bin" free-port)
iperf3 -s -B 127.0.0.1 -p "$server_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$server_port"

declare -A port check_port proc
start_relay() {  # port, extra arguments
  "$bin" listen --to "$server_port" --port "$1" "${@:2}" >/dev/null &
  pids+=($!)
  wait_port "$1"
}
start_plain() {  # port
  "$bin" plain --to "$server_port" --port "$1" >/dev/null &
  pids+=($!)
  wait_port "$1"
}
start_socat() {  # port
  # iperf3's server resets its streams at the end of a test; socat reports each reset.
  socat "TCP-LISTEN:$1,bind=127.0.0.1,fork,reuseaddr" "TCP:127.0.0.1:$server_port" 2>/dev/null &
  pids+=($!)
  wait_port "$1"
}
for road in relay pooled plain socat; do port[$road]=$("$bin" free-port); done
port[direct]=$server_port
start_relay "${port[relay]}"
proc[relay]=$!
start_relay "${port[pooled]}" --pooled
proc[pooled]=$!
start_plain "${port[plain]}"
proc[plain]=$!
start_socat "${port[socat]}"
proc[socat]=$!
# Processor time of a process and its reaped children, in clock ticks.
ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# The same roads once more, in front of the digest-checking sink.
server_port=$("$bin" free-port)
"$bin" sink --port "$server_port" &
pids+=($!)
wait_port "$server_port"
for road in relay pooled plain socat; do check_port[$road]=$("$bin" free-port); done
check_port[direct]=$server_port
start_relay "${check_port[relay]}"
start_relay "${check_port[pooled]}" --pooled
start_plain "${check_port[plain]}"
start_socat "${check_port[socat]}"
check_bytes=$((512 << 20))

# One transfer and its check: prints bits per second, iperf3's sent-received gap in bytes and the
# relaying process's processor seconds per gigabyte received (0 on the direct road).
transfer() {  # road, streams
  local out sent received bps t0=0 t1=0
  [[ -n ${proc[$1]:-} ]] && t0=$(ticks "${proc[$1]}")
  out=$(iperf3 -c 127.0.0.1 -p "${port[$1]}" -t "$seconds" -P "$2" -J)
  if [[ -n ${proc[$1]:-} ]]; then
    sleep 0.2  # lets socat reap the connection's child
    t1=$(ticks "${proc[$1]}")
  fi
  read -r sent received bps < <(awk '
    /"sum_sent":/ { s = 1; r = 0 } /"sum_received":/ { r = 1; s = 0 }
    /"bytes":/ { gsub(/[ ,\t]/, ""); split($0, kv, ":"); if (s) sent = kv[2]; if (r) recv = kv[2] }
    /"bits_per_second":/ { gsub(/[ ,\t]/, ""); split($0, kv, ":"); if (r) bps = kv[2]; s = 0; r = 0 }
    END { print sent, recv, bps }' <<<"$out")
  if [[ -z $sent || -z $received || -z $bps ]]; then
    echo "relay_bench: no result from iperf3 through $1" >&2
    exit 1
  fi
  if ! "$bin" push --port "${check_port[$1]}" --bytes "$check_bytes" >/dev/null; then
    echo "relay_bench: $1 lost bytes" >&2
    exit 1
  fi
  echo "$bps $((sent - received)) $(awk -v t=$((t1 - t0)) -v hz="$hz" -v b="$received" 'BEGIN { printf "%.3f", t / hz / (b / 1e9) }')"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
gbit() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1e9 }'; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "transfers: $seconds s each, $rounds rounds, iperf3 $(iperf3 --version | awk 'NR == 1 { print $2 }')"
declare -A series
for streams in 1 4; do
  for ((i = 1; i <= rounds; i++)); do
    gaps="" cpus=""
    for road in direct relay pooled plain socat; do
      result=$(transfer "$road" "$streams")
      read -r v gap cpu <<<"$result"
      declare "$road=$v"
      gaps+=" $road $gap"
      series[$streams,$road]+="$v "
      if [[ $road != direct ]]; then
        cpus+=" $road $cpu"
        series[$streams,cpu-$road]+="$cpu "
      fi
    done
    d=$direct r=$relay p=$pooled c=$plain s=$socat
    for k in "relay/direct:$r/$d" "pooled/direct:$p/$d" "plain/direct:$c/$d" "pooled/plain:$p/$c" \
      "relay/socat:$r/$s" "pooled/socat:$p/$s"; do
      name=${k%%:*} pair=${k#*:}
      series[$streams,$name]+="$(ratio "${pair%/*}" "${pair#*/}") "
    done
    echo "round $i, $streams stream(s): direct $(gbit "$d"), relay $(gbit "$r"), pooled $(gbit "$p")," \
      "plain $(gbit "$c"), socat $(gbit "$s") Gbit/s; relay/direct $(ratio "$r" "$d")," \
      "pooled/direct $(ratio "$p" "$d"), plain/direct $(ratio "$c" "$d"), pooled/plain $(ratio "$p" "$c")," \
      "relay/socat $(ratio "$r" "$s"), pooled/socat $(ratio "$p" "$s");" \
      "processor s per GB:$cpus; iperf3 sent-received gap (bytes):$gaps;" \
      "$((check_bytes >> 20)) MiB checked whole on each road"
  done
done
for streams in 1 4; do
  echo "median of $rounds rounds, $streams stream(s):"
  for k in direct relay pooled plain socat; do
    echo "  $k: $(gbit "$(tr ' ' '\n' <<<"${series[$streams,$k]}" | grep . | median)") Gbit/s"
  done
  for name in relay/direct pooled/direct plain/direct pooled/plain relay/socat pooled/socat; do
    echo "  $name throughput ratio: $(tr ' ' '\n' <<<"${series[$streams,$name]}" | grep . | median)"
  done
  for k in relay pooled plain socat; do
    echo "  $k processor time: $(tr ' ' '\n' <<<"${series[$streams,cpu-$k]}" | grep . | median) s per GB"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

cleanup
pids=()
"$bin" idle "$idle"
"$bin" idle "$idle" --pooled
