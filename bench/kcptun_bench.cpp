// End-to-end benchmark of the kcptun client: iperf3 through the engine's kcptun client (a local TCP
// port whose connections become kcptun streams) to kcptun-server, against Debian's kcptun-client to
// the same server, both with default settings, measured in the same run, the two paths taking turns.
// Usage: kcptun_bench [seconds per run] [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "common/net/relay.h"
#include "common/net/udp_conn.h"
#include "log/log.h"
#include "test/kit/loop_server.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "transport/kcptun/client.h"

namespace {

using bench::Installed;
using bench::Iperf;
using bench::Median;

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  logging::SetLevel(logging::LogLevel::Error);
  // A missing tool counts as a skip, with exit status 0, not as a failure.
  for (const char* p : {"iperf3", "kcptun-server", "kcptun-client"}) {
    if (!Installed(p)) {
      std::fprintf(stderr, "skipped: %s missing\n", p);
      return 0;
    }
  }
  // Declared before the peers, so it is destroyed after them and their log directory outlasts
  // them.
  testkit::TempDir dir;
  const auto log = dir.Path() / "peers.log";
  std::vector<std::unique_ptr<testkit::Peer>> peers;
  const uint16_t iperf_port = testkit::FreeLoopbackPort(), kcp_port = testkit::FreeLoopbackPort(),
                 reference_port = testkit::FreeLoopbackPort();
  // All peers share one log, which is printed when a start or a run fails.
  peers.push_back(std::make_unique<testkit::Peer>(
      std::vector<std::string>{"iperf3", "-s", "-p", std::to_string(iperf_port)}, log));
  peers.push_back(std::make_unique<testkit::Peer>(
      std::vector<std::string>{"kcptun-server", "-l", "127.0.0.1:" + std::to_string(kcp_port), "-t",
                               "127.0.0.1:" + std::to_string(iperf_port), "--quiet"},
      log));
  peers.push_back(std::make_unique<testkit::Peer>(
      std::vector<std::string>{"kcptun-client", "-l", "127.0.0.1:" + std::to_string(reference_port), "-r",
                               "127.0.0.1:" + std::to_string(kcp_port), "--quiet"},
      log));
  // kcp_port is not waited for, because kcptun-server receives on UDP and has no TCP listener
  // there.
  if (!testkit::WaitListening(iperf_port) || !testkit::WaitListening(reference_port)) {
    std::fprintf(stderr, "a peer did not start:\n%s\n", testkit::ReadFile(log).c_str());
    return 1;
  }

  // The engine: each local connection becomes a stream of the kcptun client.
  auto client = transport::kcptun::Client::NewClient({});
  if (!client) {
    std::fprintf(stderr, "kcptun client: %s\n", client.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<transport::kcptun::Client> kcptun = std::move(*client);
  // Gives the client a fresh UDP socket on a loopback port chosen by the kernel, paired with the
  // server's address. kcp_port is read from the closure after a suspension point, so the closure
  // must outlive the running task.
  transport::kcptun::DialFunc dial =
      [kcp_port](common::Context) -> common::net::Task<common::Result<transport::kcptun::PacketDial>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = common::net::UDPConn::Listen(ex, common::AddrPort::Parse("127.0.0.1:0").value());
    if (!pc) co_return common::Fail(pc.error());
    co_return transport::kcptun::PacketDial{*pc, common::net::Socksaddr::Parse("127.0.0.1", kcp_port)};
  };
  testkit::LoopServer local([kcptun, dial](common::net::ConnPtr c) -> common::net::Task<void> {
    const common::Context ctx = common::Context::Background();
    auto stream = co_await kcptun->OpenStream(ctx, dial);
    // Without a stream the local connection is closed at once, so iperf3 sees an error instead of
    // waiting for data.
    if (!stream) {
      (void)c->Close();
      co_return;
    }
    // Both ends are moved into Relay; the handler must not touch them afterwards.
    co_await common::net::Relay(std::move(c), std::move(*stream));
  });

  std::vector<double> engine, reference;
  for (int r = 0; r < rounds; ++r) {
    engine.push_back(Iperf(local.Port(), seconds));
    reference.push_back(Iperf(reference_port, seconds));
    // A result of 0 marks a failed run. Stopping here keeps it out of the medians and avoids a
    // division by zero in the ratio.
    if (engine.back() == 0 || reference.back() == 0) {
      std::fprintf(stderr, "an iperf3 run failed (engine %.0f, kcptun-client %.0f bit/s)\n%s\n",
                   engine.back(), reference.back(), testkit::ReadFile(log).c_str());
      return 1;
    }
  }
  const double e = Median(engine), ref = Median(reference);
  std::printf("kcp: %.0f Mbit/s, kcptun-client: %.0f Mbit/s\n", e / 1e6, ref / 1e6);
  // Above 1 the engine is faster: medians of 400 and 320 Mbit/s print 1.25.
  std::printf("kcp/kcptun throughput ratio: %.2f\n", e / ref);
  // The handler in `local` also holds the client, so dropping this pointer would not end it; hence
  // the explicit Close.
  kcptun->Close();
  local.Stop();
  return 0;
}
