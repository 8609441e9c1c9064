#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite; then runs the unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, the concurrent code under ThreadSanitizer, and
# each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
python3 scripts/check_layering.py

JOBS=${JOBS:-$(nproc)}
# Links run at most LINKS at a time: a sanitizer link of a test binary takes gigabytes, and as many at
# once as there are processors exhaust a 24 GiB machine.
LINKS=${LINKS:-3}
LINK_POOL=(-DCMAKE_JOB_POOLS="link=$LINKS" -DCMAKE_JOB_POOL_LINK=link)
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Paths relative to the checkout and no working directory in the hash, so that another clone of the
# same tree hits the cache; room for the four builds.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}

step() { printf '\n=== %s (%s free)\n' "$*" "$(df -h --output=avail . | tail -1 | tr -d ' ')"; }
# The sanitizer and fuzz builds keep line tables only (enough for symbolized reports), and with PRUNE=1
# (a throwaway clone, as in CI) each is deleted once its tests have run: four full builds with debug
# information do not fit on every disk.
LINES_ONLY="-g1"
prune() { if [[ "${PRUNE:-0}" == 1 ]]; then rm -rf "$@"; fi; }

step "configure"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LINK_POOL[@]}"
# The naming rule over the C++ files changed against main (every file with NAMES=all); it reads the
# compile commands that the configure step has just written.
if [[ "${NAMES:-changed}" == all ]]; then python3 scripts/check_names.py --all; else python3 scripts/check_names.py; fi

# Over the translation units of compile_commands.json, before anything is compiled.
step "co_await check"
python3 scripts/check_coawait.py --build build/release --jobs "$JOBS"

step "release build"
cmake --build build/release -j "$JOBS"

step "tests"
ctest --test-dir build/release --output-on-failure -j "$JOBS" --timeout 300 -E '^CheckCoawait\.Tree$'
# The later steps build trees of their own: in a throwaway clone the release tree (about 20 GB with
# its debug information) goes before the sanitizer tree is built beside it.
prune build/release

if [[ "${SKIP_SANITIZE:-0}" != 1 ]]; then
  step "sanitizer build (ASan + UBSan)"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEX_SANITIZE=ON -DKORVEX_BENCH=OFF "${LINK_POOL[@]}" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 $LINES_ONLY" -DCMAKE_C_FLAGS_DEBUG="-O0 $LINES_ONLY"
  cmake --build build/asan -j "$JOBS"
  step "tests under ASan + UBSan"
  # The co_await check of the whole tree ran once already, as the first step.
  asan_known='^(CheckCoawait\.Tree)$'
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$JOBS" --timeout 600 -E "$asan_known"
  prune build/asan
fi

if [[ "${SKIP_TSAN:-0}" != 1 ]]; then
  step "shared tables and task helpers under ThreadSanitizer"
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_TSAN=ON -DKORVEX_BENCH=OFF "${LINK_POOL[@]}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $LINES_ONLY -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $LINES_ONLY -DNDEBUG"
  cmake --build build/tsan -j "$JOBS" --target common_test component_test inner_test log_test dns_test \
    adapter_test rules_test listener_test hub_test runtime_race_test transport_test
  # The suppressions name patterns of Asio and libstdc++ that ThreadSanitizer does not model.
  export TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp"
  build/tsan/common/common_test --gtest_brief=1 --gtest_filter='MapTest.*:MapModelTest.*:EpochTest.*:GroupTest.*:GroupEarlyExitTest.*:SingleTest.*:PickerTest.*:BatchTest.*:OnceTest.*:LruCacheTest.*:ARCTest.*:DequeTest.*:QueueTest.*:Sync*:Mutex*:RWMutex*:Semaphore*:Event*:Parker*:GuardedAcceptor.*:UDPConnTest.*:RuntimeDeathTest.*'
  build/tsan/component/component_test --gtest_brief=1 --gtest_filter='DomainSetTest.*:DomainTrieTest.*:ValidAndSplitDomainTest.*:CacheFileTest.*:QuicSniffer.*:CryptoStream.*:SnifferDispatcher.*'
  build/tsan/inner/inner_test --gtest_brief=1 --gtest_filter='HttpFetch.*:FileFetch.*:HttpRequest.*'
  # Apart: the fake-IP stores start a commit thread of their own.
  build/tsan/component/component_test --gtest_brief=1 --gtest_filter='FakeIP*:*PoolStores*:PersistentPool.*'
  # The rule counters from many threads, the geo-data service's kept matchers and databases opened by
  # racing first callers, and both deciding connections on the dispatcher's threads.
  build/tsan/component/component_test --gtest_brief=1 --gtest_filter='Instances.*'
  build/tsan/rules/rules_test --gtest_brief=1 --gtest_filter='RuleWrapperTest.*:GeoDataTest.*:GeoRuleTest.*:RuleDispatchTest.*'
  # The listener manager: applies racing accepts and live connections.
  build/tsan/listener/listener_test --gtest_brief=1 --gtest_filter='Manager.*:NamedInbounds.*:ListenPerLoop.*:-*InNamespace*'
  build/tsan/log/log_test --gtest_brief=1 --gtest_filter='ObservableTest.*:LoggerTest.*'
  build/tsan/dns/dns_test --gtest_brief=1 --gtest_filter='ResolverFlightTest.*:ResolverCacheTest.*:BatchExchangeTest.*:ResolverLookupTest.*:ClientTest.*'
  build/tsan/adapter/adapter_test --gtest_brief=1 --gtest_filter='ProxyTest.*:DnsOutboundTest.*:RejectTest.*:AutoCloseTest.*:DirectTest.*:Socks5ClientTest.*:HttpClientTest.*'
  # The applier's provider loads (many at once, racing a second apply) and the REST controller.
  build/tsan/hub/hub_test --gtest_brief=1 \
    --gtest_filter='ApplyConfig.*:SafeEqual.*:Router.*:WebSocketFrames.*:Controller.*:DebugPages.*:ControllerLifecycle.*'
  # Connections on every loop through reloads, REST switches, provider refreshes and the stop.
  build/tsan/test/runtime_race_test --gtest_brief=1 --gtest_filter='RuntimeRace.*'
  # Streamed bodies over HTTP/2 against flow control, resets and clients that stop reading.
  build/tsan/component/component_test \
    --gtest_brief=1 --gtest_filter='Http2StreamTest.*:Http2Test.*:Server.*'
  # Multiplexed sessions whose streams are read, written and closed from several threads at once;
  # mieru's sessions over TCP and UDP and SSH channels, whose pumps hand bytes to readers on any loop.
  build/tsan/transport/transport_test --gtest_brief=1 \
    --gtest_filter='Smux*:Yamux*:H2mux*:Mux*:AnyTLS*:SudokuMux*:SudokuMultiplex*:SudokuTunnelClient.*:Mieru*:SshChannel/*:-SudokuMultiplex.HundredStreams*'
  unset TSAN_OPTIONS
  prune build/tsan
fi

if [[ "${SKIP_FUZZ:-0}" != 1 ]]; then
  step "fuzzing the wire codecs"
  CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DKORVEX_FUZZ=ON -DKORVEX_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $LINES_ONLY -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $LINES_ONLY -DNDEBUG"
  # target, seconds, seed folder
  FUZZ_TARGETS=(
    "lib/dns/lib_dns_msg_fuzz 60 test/testdata/dns/seed"
    "lib/dns/lib_dns_dhcpv4_fuzz 30 lib/dns/dhcpv4_fuzz_seed"
    "lib/tls/lib_tls_record_fuzz 30 lib/tls/fuzz_seed/record"
    "lib/tls/lib_tls_handshake_fuzz 30 lib/tls/fuzz_seed/handshake"
    "transport/transport_socks5_server_fuzz 30 transport/socks5/fuzz_seed"
    "transport/transport_socks4_server_fuzz 30 transport/socks4/fuzz_seed"
    "transport/transport_shadowaead_reader_fuzz 30 transport/shadowsocks/shadowaead/fuzz_seed"
    "transport/transport_shadowstream_reader_fuzz 30 transport/shadowsocks/shadowstream/fuzz_seed"
    "transport/transport_ss2022_reader_fuzz 30 transport/shadowsocks/method/fuzz_seed"
    "component/component_sniffer_http_fuzz 30 component/sniffer/testdata/http"
    "component/component_sniffer_tls_fuzz 30 component/sniffer/testdata/tls"
    "component/component_sniffer_quic_fuzz 30 component/sniffer/testdata/quic"
    "rules/rules_provider_mrs_fuzz 30 rules/provider/fuzz_seed"
    "component/component_geodata_loader_fuzz 30 component/geodata/loader/fuzz_seed"
    "rules/rules_parser_fuzz 30 rules/fuzz_seed"
    "component/component_echparser_fuzz 30 component/ech/echparser/fuzz_seed"
    "transport/transport_http_codec_fuzz 30 transport/http/fuzz_seed"
    "transport/transport_websocket_fuzz 30 transport/vmess/fuzz_seed/ws"
    "transport/transport_http_header_fuzz 30 transport/vmess/fuzz_seed/http"
    "transport/transport_gun_codec_fuzz 30 transport/gun/fuzz_seed"
    "transport/transport_xhttp_server_fuzz 30 transport/xhttp/fuzz_seed"
    "listener/listener_http_framing_fuzz 30 listener/http/framing_fuzz_seed"
    "listener/listener_mixed_detect_fuzz 30 listener/mixed/fuzz_seed"
    "common/common_convert_fuzz 30 common/convert/fuzz_seed/links"
    "common/common_decrypt_fuzz 30 common/convert/fuzz_seed/config"
    "config/config_raw_config_fuzz 30 config/fuzz_seed"
    "config/config_parse_fuzz 30 config/parse_fuzz_seed"
    "hub/hub_router_fuzz 30 hub/route/fuzz_seed"
    "hub/hub_archive_fuzz 30 hub/updater/fuzz_seed"
    "transport/transport_vision_frame_fuzz 30 transport/vless/vision/fuzz_seed"
    "transport/transport_vless_encryption_record_fuzz 30 transport/vless/encryption/fuzz_seed/record"
    "transport/transport_vless_encryption_server_hello_fuzz 30 transport/vless/encryption/fuzz_seed/server_hello"
    "transport/transport_vless_codec_fuzz 30 transport/vless/fuzz_seed"
    "transport/transport_trojan_codec_fuzz 30 transport/trojan/fuzz_seed"
    "transport/transport_simple_obfs_fuzz 30 transport/simple_obfs/fuzz_seed"
    "transport/transport_snell_codec_fuzz 30 transport/snell/fuzz_seed"
    "transport/transport_sudoku_codec_fuzz 30 transport/sudoku/fuzz_seed/codec"
    "transport/transport_sudoku_packed_fuzz 30 transport/sudoku/fuzz_seed/packed"
    "transport/transport_sudoku_record_fuzz 30 transport/sudoku/fuzz_seed/record"
    "transport/transport_sudoku_kip_fuzz 30 transport/sudoku/fuzz_seed/kip"
    "transport/transport_sudoku_address_fuzz 30 transport/sudoku/fuzz_seed/address"
    "lib/netstack/lib_netstack_packet_fuzz 30 lib/netstack/fuzz_seed"
    "listener/listener_tun_rtnetlink_fuzz 30 listener/tun/fuzz_seed"
    "transport/transport_ssr_protocol_decoder_fuzz 30 transport/ssr/protocol/fuzz_seed"
    "transport/transport_ssr_obfs_reader_fuzz 30 transport/ssr/obfs/fuzz_seed"
    "transport/transport_vmess_response_fuzz 30 transport/vmess/fuzz_seed"
    "transport/transport_vmess_xudp_fuzz 30 transport/vmess/xudp_fuzz_seed"
    "transport/transport_uot_codec_fuzz 30 transport/uot/fuzz_seed"
    "transport/transport_mieru_segment_fuzz 30 transport/mieru/fuzz_seed/segment"
    "transport/transport_mieru_pattern_fuzz 30 transport/mieru/fuzz_seed/pattern"
    "transport/transport_mieru_datagram_fuzz 30 transport/mieru/fuzz_seed/datagram"
    "transport/transport_sudoku_mux_frame_fuzz 30 transport/sudoku/fuzz_seed/mux_frame"
    "transport/transport_sudoku_tunnel_head_fuzz 30 transport/sudoku/fuzz_seed/tunnel_head"
    "transport/transport_muxcool_codec_fuzz 30 transport/muxcool/fuzz_seed"
    "transport/transport_smux_frame_fuzz 30 transport/smux/fuzz_seed"
    "transport/transport_snappy_framing_fuzz 30 transport/snappy/fuzz_seed"
    "component/component_http_chunked_fuzz 30 component/http/chunked_fuzz_seed"
    "transport/transport_vmess_packet_addr_fuzz 30 transport/vmess/packet_addr_fuzz_seed"
    "transport/transport_shadowtls_codec_fuzz 30 transport/shadowtls/fuzz_seed"
    "transport/transport_anytls_frame_fuzz 30 transport/anytls/fuzz_seed/frames"
    "transport/transport_anytls_scheme_fuzz 30 transport/anytls/fuzz_seed/scheme"
    "transport/transport_anytls_preamble_fuzz 30 transport/anytls/fuzz_seed/preamble"
    "transport/transport_wireguard_codec_fuzz 30 transport/wireguard/fuzz_seed/codec"
    "transport/transport_wireguard_uapi_fuzz 30 transport/wireguard/fuzz_seed/uapi"
    "transport/transport_restls_codec_fuzz 30 transport/restls/fuzz_seed"
    "transport/transport_vmess_request_fuzz 30 transport/vmess/request_fuzz_seed"
    "transport/transport_kcp_segment_fuzz 30 transport/kcp/fuzz_seed"
    "transport/transport_mux_codec_fuzz 30 transport/mux/fuzz_seed"
  )
  names=()
  for t in "${FUZZ_TARGETS[@]}"; do read -r path _ _ <<<"$t"; names+=("$(basename "$path")"); done
  cmake --build build/fuzz -j "$JOBS" --target "${names[@]}"
  # Each fuzzer runs on one thread: run several at once, each logging to its own file, and print a
  # failed one's log whole.
  FUZZ_PARALLEL=${FUZZ_PARALLEL:-$(((JOBS + 1) / 2))}
  fuzz_dir=$(mktemp -d)
  fuzz_one() {
    local path=$1 secs=$2 seed=$3 name corpus
    name=$(basename "$path")
    corpus=$(mktemp -d)
    if "build/fuzz/$path" -max_total_time="$secs" -timeout=10 "$corpus" "$seed" >"$fuzz_dir/$name.log" 2>&1; then
      echo "--- $name: ${secs}s, no failure"
    else
      echo "--- $name FAILED:"
      cat "$fuzz_dir/$name.log"
      touch "$fuzz_dir/$name.failed"
    fi
    rm -rf "$corpus"
  }
  for t in "${FUZZ_TARGETS[@]}"; do
    while (($(jobs -rp | wc -l) >= FUZZ_PARALLEL)); do wait -n || true; done
    read -r path secs seed <<<"$t"
    fuzz_one "$path" "$secs" "$seed" &
  done
  wait
  failed=$(find "$fuzz_dir" -name '*.failed' | wc -l)
  rm -rf "$fuzz_dir"
  prune build/fuzz
  if ((failed > 0)); then
    echo "$failed fuzz target(s) failed"
    exit 1
  fi
fi
