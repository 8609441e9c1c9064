// End-to-end benchmark of the Shadowsocks server: iperf3 through ss-tunnel to the engine's server
// (aes-256-gcm, the dispatcher going direct) against ss-tunnel to shadowsocks-libev's ss-server, in
// the same run, the two taking turns; then a bounded loop of short HTTP connections through each.
// Usage: ss_server_bench [seconds per run] [rounds] [connections per round]
//        ss_server_bench work [connections per round] [rounds]: processor time and system calls per
//        connection of the engine's loops and of ss-server, instead of rates.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/work_counter.h"
#include "listener/shadowsocks/server.h"
#include "log/log.h"
#include "test/kit/http_server.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

using bench::Installed;
using bench::Iperf;
using bench::Median;

// One HTTP request and its whole response over a fresh connection to 127.0.0.1:`port`.
bool ShortConnection(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const char req[] = "GET / HTTP/1.1\r\nHost: origin\r\n\r\n";
  ok = ok && ::write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1);
  size_t got = 0;
  char buf[4096];
  for (ssize_t n; ok && (n = ::read(fd, buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
  ::close(fd);
  return ok && got > 0;
}

// Connections per second of `count` short connections in a row; 0 when one failed.
double ConnectionsPerSecond(uint16_t port, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!ShortConnection(port)) return 0;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return count / took.count();
}

// Work per connection of `count` short connections to `port`, counted on the threads of `pid` whose
// names start with `prefix`; all zero when a connection failed or the counters could not be opened.
bench::Work WorkPerConnection(uint16_t port, int count, pid_t pid, const std::string& prefix) {
  bench::WorkCounter counter(pid, prefix);
  if (!counter.Ok()) return {};
  const bench::Work before = counter.Read();
  if (ConnectionsPerSecond(port, count) == 0) return {};
  const bench::Work after = counter.Read();
  return {(after.cpu_ns - before.cpu_ns) / count, (after.user_ticks - before.user_ticks) / count,
          (after.kernel_ticks - before.kernel_ticks) / count, (after.syscalls - before.syscalls) / count};
}

// Waits (up to 5 s) until the engine has torn down every connection: the last ones may still be
// closing on their loops, and their trackers leave `manager`, which main's return destroys.
void WaitIdle(const tunnel::statistic::Manager& manager) {
  for (int i = 0; i < 500; ++i) {
    bool idle = true;
    manager.Range([&idle](const tunnel::statistic::TrackerPtr&) { return idle = false; });
    if (idle) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool work = argc > 1 && std::string(argv[1]) == "work";
  const int seconds = work ? 0 : argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = work ? (argc > 3 ? std::atoi(argv[3]) : 3) : argc > 2 ? std::atoi(argv[2]) : 3;
  const int connections = work ? (argc > 2 ? std::atoi(argv[2]) : 2000) : argc > 3 ? std::atoi(argv[3]) : 300;
  logging::SetLevel(logging::LogLevel::Warning);
  for (const char* p : {"iperf3", "ss-server", "ss-tunnel"}) {
    if (!Installed(p)) {
      std::fprintf(stderr, "skipped: %s missing\n", p);
      return 0;
    }
  }
  testkit::TempDir dir;
  const auto log = dir.Path() / "peers.log";
  std::vector<std::unique_ptr<testkit::Peer>> peers;
  auto start = [&](std::vector<std::string> args, uint16_t port) {
    const std::string name = args[0];
    peers.push_back(std::make_unique<testkit::Peer>(std::move(args), log));
    if (testkit::WaitListening(port)) return true;
    std::fprintf(stderr, "%s did not start:\n%s\n", name.c_str(), testkit::ReadFile(log).c_str());
    return false;
  };

  // The engine's server, the dispatcher going direct.
  tunnel::statistic::Manager manager;
  tunnel::Options o;
  o.manager = &manager;
  tunnel::Tunnel t(o);
  tunnel::testutil::RunTask(t.UpdateProxies({{"DIRECT", tunnel::testutil::NewDirect()}}, {}));
  t.SetMode(tunnel::TunnelMode::Direct);
  t.SetStatus(tunnel::TunnelStatus::Running);
  listener::config::ShadowsocksServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Cipher = "aes-256-gcm";
  cfg.Password = "pw";
  auto server = tunnel::testutil::RunTask(listener::shadowsocks::New(cfg, t));
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().Text().c_str());
    return 1;
  }
  const uint16_t engine_port = (*server)->AddrList().front().ToAddrPort()->Port();

  testkit::HttpServer http(testkit::HttpServer::Ok("short connection"));
  const uint16_t iperf_port = testkit::FreeLoopbackPort(), libev_port = testkit::FreeLoopbackPort();
  if (!start({"iperf3", "-s", "-p", std::to_string(iperf_port)}, iperf_port)) return 1;
  if (!start(
          {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(libev_port), "-k", "pw", "-m", "aes-256-gcm"},
          libev_port)) {
    return 1;
  }
  // ss-tunnel ports: to iperf3 and to the HTTP origin, through either server.
  auto tunnel_to = [&](uint16_t server_port, uint16_t target) -> uint16_t {
    const uint16_t port = testkit::FreeLoopbackPort();
    const bool ok = start(
        {"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-l", std::to_string(port), "-b",
         "127.0.0.1", "-L", "127.0.0.1:" + std::to_string(target), "-k", "pw", "-m", "aes-256-gcm"},
        port);
    return ok ? port : 0;
  };
  const uint16_t engine_iperf = tunnel_to(engine_port, iperf_port),
                 libev_iperf = tunnel_to(libev_port, iperf_port);
  const uint16_t engine_http = tunnel_to(engine_port, http.Port()),
                 libev_http = tunnel_to(libev_port, http.Port());
  if (!engine_iperf || !libev_iperf || !engine_http || !libev_http) return 1;

  if (work) {
    const pid_t libev_pid = peers[1]->Pid();
    // A first loop of each warms the caches, the allocator and the peers.
    if (ConnectionsPerSecond(engine_http, 200) == 0 || ConnectionsPerSecond(libev_http, 200) == 0) {
      std::fprintf(stderr, "a run failed\n%s\n", testkit::ReadFile(log).c_str());
      return 1;
    }
    // For instructions, run this mode under callgrind (--separate-threads=yes) with two counts of
    // connections: the difference of the loops' totals over the difference of the counts.
    std::vector<double> ec, eu, es, rc, ru, rs;
    for (int r = 0; r < rounds; ++r) {
      const bench::Work e = WorkPerConnection(engine_http, connections, ::getpid(), "loop");
      const bench::Work ref = WorkPerConnection(libev_http, connections, libev_pid, "");
      if (e.syscalls == 0 || ref.syscalls == 0) {
        std::fprintf(stderr, "a run failed or perf events are not available\n%s\n",
                     testkit::ReadFile(log).c_str());
        return 1;
      }
      auto user_share = [](const bench::Work& w) {
        const double ticks = w.user_ticks + w.kernel_ticks;
        return ticks > 0 ? w.user_ticks / ticks : 0;
      };
      std::printf(
          "round %d: engine %.1f us (%.0f %% user), %.1f syscalls; ss-server %.1f us (%.0f %% user), %.1f\n",
          r + 1, e.cpu_ns / 1e3, 100 * user_share(e), e.syscalls, ref.cpu_ns / 1e3, 100 * user_share(ref),
          ref.syscalls);
      ec.push_back(e.cpu_ns / 1e3);
      eu.push_back(user_share(e));
      es.push_back(e.syscalls);
      rc.push_back(ref.cpu_ns / 1e3);
      ru.push_back(user_share(ref));
      rs.push_back(ref.syscalls);
    }
    std::printf(
        "per connection (medians): engine %.1f us of processor (%.0f %% user), %.1f syscalls; "
        "ss-server %.1f us (%.0f %% user), %.1f syscalls\n",
        Median(ec), 100 * Median(eu), Median(es), Median(rc), 100 * Median(ru), Median(rs));
    std::printf("ss-server/ss-libev processor-per-connection ratio: %.2f\n", Median(ec) / Median(rc));
    std::printf("ss-server/ss-libev syscalls-per-connection ratio: %.2f\n", Median(es) / Median(rs));
    (void)(*server)->Close();
    WaitIdle(manager);
    return 0;
  }

  std::vector<double> engine, reference, engine_cps, reference_cps;
  for (int r = 0; r < rounds; ++r) {
    // 0 seconds skips iperf3: the connection loop alone, for profiling.
    engine.push_back(seconds > 0 ? Iperf(engine_iperf, seconds) : 1);
    reference.push_back(seconds > 0 ? Iperf(libev_iperf, seconds) : 1);
    engine_cps.push_back(ConnectionsPerSecond(engine_http, connections));
    reference_cps.push_back(ConnectionsPerSecond(libev_http, connections));
    if (engine.back() == 0 || reference.back() == 0 || engine_cps.back() == 0 || reference_cps.back() == 0) {
      std::fprintf(stderr, "a run failed\n%s\n", testkit::ReadFile(log).c_str());
      return 1;
    }
  }
  const double e = Median(engine), ref = Median(reference);
  const double ec = Median(engine_cps), rc = Median(reference_cps);
  std::printf("ss-server: %.0f Mbit/s, %.0f conn/s; ss-libev: %.0f Mbit/s, %.0f conn/s\n", e / 1e6, ec,
              ref / 1e6, rc);
  std::printf("ss-server/ss-libev throughput ratio: %.2f\n", e / ref);
  std::printf("ss-server/ss-libev connections-per-second ratio: %.2f\n", ec / rc);
  (void)(*server)->Close();
  WaitIdle(manager);
  return 0;
}
