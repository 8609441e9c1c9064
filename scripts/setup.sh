#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and
# quick when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libboost1.81-all-dev libssl-dev libsodium-dev libargon2-dev
  libnghttp2-dev libnghttp3-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  liblmdb-dev libarchive-dev zlib1g-dev libzstd-dev libsnappy-dev libbrotli-dev
  libprotobuf-dev libmaxminddb-dev libpsl-dev libpcre2-dev libssh-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev clang-tools-16 clang-tidy-16
  socat iproute2 knot-dnsutils dnsmasq openssl gnutls-bin iperf3 procps curl
  dante-server microsocks util-linux ngtcp2-client openssh-server nginx nghttp2-server
  libre2-dev python3-dnslib
  tinyproxy stunnel4
  dnsperf chrony
  unbound
  iptables
  v2ray wrk
  b3sum
  trojan
  shadowsocks-libev
  simple-obfs
  iputils-ping
  shadowsocks-v2ray-plugin
  python3-snappy python3-crcmod
  kcptun
  wireguard-go wireguard-tools
)

# Node runs the differential tests against JavaScript implementations (test/node). Some Node builds
# bring npm along; Debian's own nodejs needs its npm package.
PACKAGES+=(nodejs)
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The npm packages of test/node and of each test/node/<name>/, from their lock files; nothing is
# fetched when they are in place.
node_root="$(cd "$(dirname "$0")/.." && pwd)/test/node"
for node_dir in "$node_root" "$node_root"/*/; do
  node_dir=${node_dir%/}
  [[ -f $node_dir/package-lock.json ]] || continue
  [[ $node_dir == */node_modules ]] && continue
  if ! (cd "$node_dir" && node -e '
    const want = require("./package-lock.json").packages;
    for (const [path, p] of Object.entries(want)) {
      if (path && require("./" + path + "/package.json").version !== p.version) process.exit(1);
    }' >/dev/null 2>&1); then
    npm ci --prefix "$node_dir" --no-audit --no-fund --loglevel=error
  fi
done
