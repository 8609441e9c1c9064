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
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
