#!/bin/sh
# Builds and runs the WireGuard benchmark: curl downloads through the engine's wireguard outbound and
# through wireguard-go's own TUN, both to one wireguard-go server, in namespaces of its own (needs
# wireguard-go, wireguard-tools, nginx and curl).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 wireguard_bench >/dev/null
"$build/bench/wireguard_bench" "${1:-1024}" "${2:-3}"
