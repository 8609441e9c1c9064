// End-to-end benchmark of the Shadowsocks outbound: iperf3 through the engine's port-forward inbound,
// the dispatcher and an `ss` outbound to ss-server (aes-256-gcm), against shadowsocks-libev's own
// ss-tunnel to the same ss-server, measured in the same run, the two paths taking turns; then again with
// v2ray-plugin's WebSocket in front of ss-server and behind both clients.
// Usage: ss_outbound_bench [seconds per run] [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adapter/parser.h"
#include "bench/bench_util.h"
#include "common/structure/value.h"
#include "listener/inbound/tunnel.h"
#include "log/log.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

using bench::Installed;
using bench::Iperf;
using bench::Median;

}  // namespace

// Starts one iperf3 server, then measures two ways of reaching it for each plugin setup. Each pass
// starts its own ss-server and ss-tunnel on new ports, puts a matching ss proxy into the one
// shared tunnel and opens a port forward on it. Both entry ports are then driven by iperf3 in
// alternation, and the medians are printed with their ratio. A peer that doesn't start, or a
// failed run, ends the program with 1.
int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  logging::SetLevel(logging::LogLevel::Warning);
  // A missing tool counts as a skip, so the exit code is 0 and a caller doesn't take it for a
  // failed benchmark.
  for (const char* p : {"iperf3", "ss-server", "ss-tunnel"}) {
    if (!Installed(p)) {
      std::fprintf(stderr, "skipped: %s missing\n", p);
      return 0;
    }
  }
  testkit::TempDir dir;
  const auto log = dir.Path() / "peers.log";
  // Declared after the temporary directory and so destroyed before it: the directory with the
  // shared log outlives the peer objects.
  std::vector<std::unique_ptr<testkit::Peer>> peers;
  auto start = [&](std::vector<std::string> args, uint16_t port) {
    // Copied first, because the arguments are moved into the peer and the error message below
    // still needs the name.
    const std::string name = args[0];
    peers.push_back(std::make_unique<testkit::Peer>(std::move(args), log));
    if (testkit::WaitListening(port)) return true;
    std::fprintf(stderr, "%s did not start:\n%s\n", name.c_str(), testkit::ReadFile(log).c_str());
    return false;
  };
  const uint16_t iperf_port = testkit::FreeLoopbackPort();
  const std::string target = "127.0.0.1:" + std::to_string(iperf_port);
  if (!start({"iperf3", "-s", "-p", std::to_string(iperf_port)}, iperf_port)) return 1;

  // The engine: a port forward to iperf3, the dispatcher in global mode, the ss outbound.
  tunnel::statistic::Manager manager;
  tunnel::Options o;
  // The tunnel gets a plain pointer, so the manager is declared ahead of it and outlives it.
  o.manager = &manager;
  tunnel::Tunnel t(o);
  t.SetMode(tunnel::TunnelMode::Global);
  t.SetStatus(tunnel::TunnelStatus::Running);

  // Each path pair in turn: plain, then v2ray-plugin's WebSocket on both paths (when installed).
  struct Pair {
    const char* label;
    std::vector<std::string> server_plugin, tunnel_plugin;
    // Text spliced into the proxy's YAML just before the closing brace, which is why a non-empty
    // value begins with a comma.
    std::string engine_plugin;
  };
  // The first pair adds nothing to any command line or to the YAML, so it measures the bare
  // cipher.
  std::vector<Pair> pairs = {{"", {}, {}, ""}};
  if (Installed("ss-v2ray-plugin")) {
    pairs.push_back({" with v2ray-plugin",
                     {"--plugin", "ss-v2ray-plugin", "--plugin-opts", "server"},
                     {"--plugin", "ss-v2ray-plugin"},
                     ", plugin: v2ray-plugin, plugin-opts: {mode: websocket}"});
  } else {
    std::fprintf(stderr, "v2ray-plugin pair skipped: ss-v2ray-plugin missing\n");
  }
  for (const Pair& pair : pairs) {
    // New ports for each pair: the peers of an earlier pair stay in the vector until main returns,
    // so their ports can't be counted on. The iperf3 port is shared by all pairs.
    const uint16_t ss_port = testkit::FreeLoopbackPort(), tunnel_port = testkit::FreeLoopbackPort(),
                   forward_port = testkit::FreeLoopbackPort();
    std::vector<std::string> server = {"ss-server", "-s", "127.0.0.1", "-p",         std::to_string(ss_port),
                                       "-k",        "pw", "-m",        "aes-256-gcm"};
    server.insert(server.end(), pair.server_plugin.begin(), pair.server_plugin.end());
    if (!start(server, ss_port)) return 1;
    // The reference: ss-tunnel to the same server.
    std::vector<std::string> reference_path = {"ss-tunnel",
                                               "-s",
                                               "127.0.0.1",
                                               "-p",
                                               std::to_string(ss_port),
                                               "-l",
                                               std::to_string(tunnel_port),
                                               "-b",
                                               "127.0.0.1",
                                               "-L",
                                               target,
                                               "-k",
                                               "pw",
                                               "-m",
                                               "aes-256-gcm"};
    reference_path.insert(reference_path.end(), pair.tunnel_plugin.begin(), pair.tunnel_plugin.end());
    if (!start(reference_path, tunnel_port)) return 1;
    auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(
        "{name: ss, type: ss, server: 127.0.0.1, port: " + std::to_string(ss_port) +
        ", cipher: aes-256-gcm, password: pw" + pair.engine_plugin + "}"));
    if (!proxy) {
      std::fprintf(stderr, "ss proxy: %s\n", proxy.error().Text().c_str());
      return 1;
    }
    // The proxy is registered under the key GLOBAL, not under its own name ss. The second pair
    // calls this again on the same tunnel with its own proxy.
    tunnel::testutil::RunTask(t.UpdateProxies({{"GLOBAL", *proxy}}, {}));
    listener::inbound::TunnelOption fo;
    fo.NameStr = "fwd";
    fo.Listen = "127.0.0.1";
    fo.Port = std::to_string(forward_port);
    fo.Network = {"tcp"};
    fo.Target = target;
    auto fwd = listener::inbound::NewTunnel(fo);
    // Creating the listener and binding it can fail separately; either one ends the benchmark. The
    // check on creation comes first because the second half dereferences the result.
    if (!fwd || !tunnel::testutil::RunTask((*fwd)->Listen(t))) {
      std::fprintf(stderr, "port forward did not start\n");
      return 1;
    }
    std::vector<double> engine, reference;
    // Each round takes one engine sample and then one ss-tunnel sample, so a slow change in the
    // machine's load falls on both lists rather than on one.
    for (int r = 0; r < rounds; ++r) {
      engine.push_back(Iperf(forward_port, seconds));
      reference.push_back(Iperf(tunnel_port, seconds));
      // A rate of 0 marks a failed run. Stopping here keeps such samples out of the medians, and a
      // 0 out of the divisor below.
      if (engine.back() == 0 || reference.back() == 0) {
        std::fprintf(stderr, "an iperf3 run failed (engine %.0f, ss-tunnel %.0f bit/s)\n%s\n", engine.back(),
                     reference.back(), testkit::ReadFile(log).c_str());
        return 1;
      }
    }
    const double e = Median(engine), ref = Median(reference);
    std::printf("ss-outbound%s: %.0f Mbit/s, ss-tunnel%s: %.0f Mbit/s\n", pair.label, e / 1e6, pair.label,
                ref / 1e6);
    // Above 1 the engine is faster: medians of 9.0e9 and 7.5e9 bit/s print 9000 and 7500 Mbit/s
    // and a ratio of 1.20. The target is only printed; a lower ratio doesn't change the exit code.
    std::printf("ss-outbound/ss-tunnel throughput ratio%s: %.2f (target >= 1.0)\n", pair.label, e / ref);
    (void)(*fwd)->Close();
  }
  return 0;
}
