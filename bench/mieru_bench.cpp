// End-to-end benchmark of mieru: an iperf3 download (the server sending) through the engine's port
// forward, the dispatcher and a `mieru` outbound (TCP, multiplexing off) to the engine's mieru
// inbound, against the same download through the same forward and an `ss` outbound (aes-128-gcm) to
// ss-server, measured in the same run, the two paths taking turns.
// Usage: mieru_bench [bytes per run, e.g. 1G] [rounds]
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
#include "listener/inbound/parse.h"
#include "listener/inbound/tunnel.h"
#include "log/log.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

using bench::Installed;
using bench::Median;

// Received bits per second of one reverse iperf3 run of `bytes` to 127.0.0.1:`port`; 0 when it failed.
double Download(uint16_t port, const std::string& bytes) {
  int status = 0;
  // With -R the server sends and this client receives, so the figure read below is what the
  // client's side took in. Stderr is dropped so that only the JSON report reaches the parser.
  const std::string out = testkit::CommandOutput(
      "iperf3 -J -R -c 127.0.0.1 -p " + std::to_string(port) + " -n " + bytes + " 2>/dev/null", &status);
  if (status != 0) return 0;
  // The false argument turns off exceptions: output that is not JSON gives a discarded value,
  // which the next line maps to the same 0 as a failed command.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return 0;
  return j["end"]["sum_received"].value("bits_per_second", 0.0);
}

// Builds a running dispatcher whose GLOBAL entry is the given proxy, so Global mode sends its
// traffic there. It keeps a plain pointer to the manager, which main therefore declares before the
// tunnels so that it is destroyed after them.
std::unique_ptr<tunnel::Tunnel> NewTunnel(tunnel::statistic::Manager& manager, constant::ProxyPtr global) {
  tunnel::Options o;
  o.manager = &manager;
  auto t = std::make_unique<tunnel::Tunnel>(o);
  tunnel::testutil::RunTask(t->UpdateProxies({{"GLOBAL", std::move(global)}}, {}));
  t->SetMode(tunnel::TunnelMode::Global);
  t->SetStatus(tunnel::TunnelStatus::Running);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bytes = argc > 1 ? argv[1] : "1G";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  logging::SetLevel(logging::LogLevel::Warning);
  // A missing program counts as a skip and exits with 0, so a calling script does not take it for
  // a failed benchmark.
  for (const char* p : {"iperf3", "ss-server"}) {
    if (!Installed(p)) {
      std::fprintf(stderr, "skipped: %s missing\n", p);
      return 0;
    }
  }
  testkit::TempDir dir;
  const auto log = dir.Path() / "peers.log";
  // Declared after dir, so the peers are destroyed before the directory that holds their log.
  std::vector<std::unique_ptr<testkit::Peer>> peers;
  auto start = [&](std::vector<std::string> args, uint16_t port) {
    // Copied first, because the next line moves args away and the error message still needs the
    // name.
    const std::string name = args[0];
    peers.push_back(std::make_unique<testkit::Peer>(std::move(args), log));
    if (testkit::WaitListening(port)) return true;
    std::fprintf(stderr, "%s did not start:\n%s\n", name.c_str(), testkit::ReadFile(log).c_str());
    return false;
  };
  const uint16_t iperf_port = testkit::FreeLoopbackPort(), ss_port = testkit::FreeLoopbackPort(),
                 mieru_port = testkit::FreeLoopbackPort();
  const std::string target = "127.0.0.1:" + std::to_string(iperf_port);
  if (!start({"iperf3", "-s", "-p", std::to_string(iperf_port)}, iperf_port)) return 1;
  if (!start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "pw", "-m", "aes-128-gcm"},
             ss_port)) {
    return 1;
  }
  tunnel::statistic::Manager manager;
  // The mieru inbound hands its sessions to a direct dispatcher.
  auto direct = NewTunnel(manager, tunnel::testutil::NewDirect("GLOBAL"));
  // The user and password here must match those in the mieru entry of paths below, as must the
  // transport and the port.
  auto inbound = listener::inbound::ParseListener(*common::structure::ParseYaml(
      "{name: mi, type: mieru, listen: 127.0.0.1, port: " + std::to_string(mieru_port) +
      ", transport: TCP, users: {u: pw}}"));
  if (!inbound || !tunnel::testutil::RunTask((*inbound)->Listen(*direct))) {
    std::fprintf(stderr, "mieru inbound did not start\n");
    return 1;
  }
  // One measured road. Members are destroyed in reverse order, so the forward goes before the
  // tunnel it was given to listen into.
  struct Path {
    const char* name;
    std::string entry;
    std::unique_ptr<tunnel::Tunnel> tunnel = {};
    std::shared_ptr<listener::inbound::Tunnel> forward = {};
    uint16_t port = 0;
    std::vector<double> runs = {};
  };
  // The order matters: the summary reads index 0 as mieru and index 1 as shadowsocks.
  Path paths[] = {
      {"mieru", "{name: m, type: mieru, server: 127.0.0.1, port: " + std::to_string(mieru_port) +
                    ", transport: TCP, username: u, password: pw, multiplexing: MULTIPLEXING_OFF}"},
      {"shadowsocks", "{name: ss, type: ss, server: 127.0.0.1, port: " + std::to_string(ss_port) +
                          ", cipher: aes-128-gcm, password: pw}"},
  };
  for (auto& p : paths) {
    auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(p.entry));
    if (!proxy) {
      std::fprintf(stderr, "%s proxy: %s\n", p.name, proxy.error().Text().c_str());
      return 1;
    }
    // Each path has a dispatcher of its own, since Global mode has a single GLOBAL proxy and both
    // forwards must be up at once.
    p.tunnel = NewTunnel(manager, *proxy);
    p.port = testkit::FreeLoopbackPort();
    listener::inbound::TunnelOption fo;
    fo.NameStr = std::string("fwd-") + p.name;
    fo.Listen = "127.0.0.1";
    fo.Port = std::to_string(p.port);
    fo.Network = {"tcp"};
    fo.Target = target;
    auto fwd = listener::inbound::NewTunnel(fo);
    if (!fwd || !tunnel::testutil::RunTask((*fwd)->Listen(*p.tunnel))) {
      std::fprintf(stderr, "port forward did not start\n");
      return 1;
    }
    p.forward = *fwd;
  }
  // The paths alternate within a round, so a slow change in the machine's load falls on both
  // rather than on one.
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : paths) {
      p.runs.push_back(Download(p.port, bytes));
      // Download reports failure as 0. One such run ends the benchmark, because a zero among the
      // runs would distort the median.
      if (p.runs.back() == 0) {
        std::fprintf(stderr, "a %s run failed\n%s\n", p.name, testkit::ReadFile(log).c_str());
        return 1;
      }
    }
  }
  const double m = Median(paths[0].runs), s = Median(paths[1].runs);
  // Rates are in bits per second, so 2.5e9 is printed as 2500 Mbit/s.
  std::printf("mieru: %.0f Mbit/s, shadowsocks: %.0f Mbit/s\n", m / 1e6, s / 1e6);
  std::printf("mieru/shadowsocks throughput ratio: %.2f\n", m / s);
  // The forwards are the entrances, so they close before the inbound behind the mieru path.
  for (auto& p : paths) (void)p.forward->Close();
  (void)(*inbound)->Close();
  return 0;
}
