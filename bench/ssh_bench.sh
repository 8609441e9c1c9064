#!/bin/sh
# Builds and runs the SSH outbound benchmark: a large download and short requests through the engine's
# SSH outbound against ssh -L forwarding through the same sshd (needs root, openssh-server, nginx).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 ssh_bench >/dev/null
"$build/bench/ssh_bench" "${1:-1024}" "${2:-200}" "${3:-3}"
