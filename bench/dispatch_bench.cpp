// End-to-end benchmark of the dispatcher's TCP road: a test listener hands each connection to the
// dispatcher (rule mode, 100 rules that do not match before a final catch-all to DIRECT), which dials
// the target with a direct outbound and relays. Measured in the same run against a plain direct
// connection and against socat as a reference relay:
//   throughput with iperf3 (one stream), and short connections (connect, 1-byte echo, close) in a
//   bounded sequential loop.
// Usage: dispatch_bench [seconds per iperf3 run] [rounds] [short connections per round]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "common/net/relay.h"
#include "log/log.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

using bench::Median;

using Clock = std::chrono::steady_clock;

// Binding to port 0 lets the kernel choose an unused port, and getsockname reads the choice back.
// The socket is closed before returning, because the port is meant for a child process that binds
// it itself. Call this just before starting that child.
uint16_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The parent returns right after the fork, before the program is listening, so callers poll with
// WaitListening. A program that cannot be executed ends its child with status 127, which shows
// here only as a port that never opens.
pid_t Start(std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // The child's output is dropped so that it does not mix with the printed results.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Blocks until the child has exited and is reaped, so `pid` must not be used afterwards.
void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Tries up to 500 times with 10 ms between attempts, so it gives up after about 5 seconds. Each
// probe is a real connection closed without sending a byte, and the server has to tolerate that.
bool WaitListening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Bits per second received by the iperf3 server through `port`.
double Iperf(uint16_t port, int seconds) {
  std::string cmd = "iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -t " + std::to_string(seconds);
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return 0;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  // With exceptions turned off, empty or cut-off output gives a discarded value instead of a
  // throw.
  auto j = nlohmann::json::parse(out, nullptr, false);
  // A failed run can still print valid JSON that carries an "error" text and no totals, so the
  // keys are checked before they are read. The 0 returned then still counts as a sample in the
  // median.
  if (j.is_discarded() || !j.contains("end") || !j["end"].contains("sum_received")) {
    std::fprintf(stderr, "iperf3 through port %u failed: %s\n", port,
                 j.is_discarded() ? out.c_str() : j.value("error", std::string("no result")).c_str());
    return 0;
  }
  return j["end"]["sum_received"]["bits_per_second"].get<double>();
}

// A sequential 1-byte echo server.
class EchoServer {
 public:
  // The socket is bound and listening before the thread starts, so Port() is valid and clients can
  // connect as soon as the constructor returns. The thread captures `this`, so the object must
  // stay in place.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1024);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char b;
        // A peer that closes without sending, as the WaitListening probe does through socat, makes
        // read return 0 and gets no echo.
        if (::read(c, &b, 1) == 1) (void)::write(c, &b, 1);
        ::close(c);
      }
    });
  }
  // On Linux the shutdown wakes the thread blocked in accept, which then fails and ends the loop.
  // Closing alone would leave it blocked, and the join would hang.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

// Connections per second of `n` sequential connect, 1-byte echo, close rounds through `port`.
double ShortConnections(uint16_t port, int n) {
  auto start = Clock::now();
  // Only completed echoes count, while failed attempts still use up time. With 1900 of 2000
  // succeeding in 0.5 s, the result is 3800 per second.
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char b = 'x';
      // Waiting for the echoed byte proves that a relay in between has also opened its second leg,
      // not just accepted the first.
      if (::write(s, &b, 1) == 1 && ::read(s, &b, 1) == 1) ++ok;
    }
    ::close(s);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return ok / secs;
}

// The floor without the dispatcher: dial the destination with the socket dialer and relay.
class PlainRelay final : public constant::Tunnel {
 public:
  common::net::Task<void> HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr m) override {
    auto background = common::Context::Background();
    const std::string address = m->RemoteAddress();
    auto out = co_await component::dialer::DialContext(std::move(background), "tcp", address);
    // With no outbound there is nothing to relay, so the client's connection is closed rather than
    // left waiting.
    if (!out) {
      (void)conn->Close();
      co_return;
    }
    co_await common::net::Relay(conn, *out);
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable* NatTable() override { return nullptr; }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int shorts = argc > 3 ? std::atoi(argv[3]) : 2000;
  // Log lines for each connection would add their own cost to the measured path.
  logging::SetLevel(logging::LogLevel::Silent);

  tunnel::Tunnel t;
  t.SetStatus(tunnel::TunnelStatus::Running);
  t.SetMode(tunnel::TunnelMode::Rule);
  tunnel::RuleList rules;
  for (int i = 0; i < 100; ++i) {
    std::string host = "rule" + std::to_string(i) + ".invalid";
    rules.push_back(std::make_shared<tunnel::testutil::FuncRule>(
        [host](constant::Metadata& m, const constant::RuleMatchHelper&) { return m.RuleHost() == host; },
        "GLOBAL"));
  }
  // Must stay last: placed earlier, it would match first and hide the rules after it.
  rules.push_back(std::make_shared<tunnel::testutil::FuncRule>(
      [](constant::Metadata&, const constant::RuleMatchHelper&) { return true; }, "DIRECT", ""));
  auto direct = tunnel::testutil::NewDirect();
  // Both names used by the rules lead to the same outbound object.
  tunnel::testutil::RunTask(t.UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {}));
  tunnel::testutil::RunTask(t.UpdateRules(std::move(rules), {}, {}));

  // Throughput.
  const uint16_t iperf_port = FreePort();
  pid_t iperf = Start({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)});
  if (!WaitListening(iperf_port)) {
    std::fprintf(stderr, "iperf3 server did not start\n");
    return 1;
  }
  const uint16_t socat_port = FreePort();
  // An iperf3 run opens a control connection besides its data stream, so socat needs `fork` to
  // serve several connections at once.
  pid_t socat = Start({"socat", "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,fork,reuseaddr",
                       "TCP:127.0.0.1:" + std::to_string(iperf_port)});
  WaitListening(socat_port);
  const common::AddrPort iperf_dst(common::IP::V4(127, 0, 0, 1), iperf_port);
  tunnel::testutil::TestListener listener(t, [iperf_dst](const common::net::Conn& c) {
    return tunnel::testutil::FixedDestination(c, iperf_dst);
  });

  // Same kind of listener and same destination as above, with only the handler changed, so the gap
  // between the two figures is the dispatcher's cost.
  PlainRelay plain_iperf;
  tunnel::testutil::TestListener plain_iperf_listener(plain_iperf, [iperf_dst](const common::net::Conn& c) {
    return tunnel::testutil::FixedDestination(c, iperf_dst);
  });
  // Samples for direct, dispatch, socat and plain relay, in that order. Median takes the element
  // at size / 2 after sorting: 20, 10 and 15 give 15, and an even count gives the upper of the
  // middle two.
  std::vector<double> d, p, s, rl;
  // The four paths run back to back within each round, so a change in machine load touches them
  // all alike.
  for (int r = 0; r < rounds; ++r) {
    d.push_back(Iperf(iperf_port, seconds));
    rl.push_back(Iperf(plain_iperf_listener.Port(), seconds));
    p.push_back(Iperf(listener.Port(), seconds));
    s.push_back(Iperf(socat_port, seconds));
  }
  Stop(socat);
  Stop(iperf);
  const double direct_bps = Median(d), dispatch_bps = Median(p), socat_bps = Median(s);
  std::printf("direct throughput: %.2f Gbit/s\n", direct_bps / 1e9);
  std::printf("plain relay throughput: %.2f Gbit/s\n", Median(rl) / 1e9);
  std::printf("dispatch throughput: %.2f Gbit/s\n", dispatch_bps / 1e9);
  std::printf("socat throughput: %.2f Gbit/s\n", socat_bps / 1e9);
  std::printf("dispatch/direct throughput ratio: %.2f\n", dispatch_bps / direct_bps);
  std::printf("dispatch/socat throughput ratio: %.2f\n", dispatch_bps / socat_bps);
  std::printf("dispatch/plain-relay throughput ratio: %.2f\n", dispatch_bps / Median(rl));

  // Short connections.
  EchoServer echo;
  const uint16_t socat_echo = FreePort();
  // Reuses the variable of the first socat, which has been stopped by now.
  socat = Start({"socat", "TCP-LISTEN:" + std::to_string(socat_echo) + ",bind=127.0.0.1,fork,reuseaddr",
                 "TCP:127.0.0.1:" + std::to_string(echo.Port())});
  WaitListening(socat_echo);
  const common::AddrPort echo_dst(common::IP::V4(127, 0, 0, 1), echo.Port());
  // Goes through the same tunnel as the throughput test, so short connections face the same 101
  // rules.
  tunnel::testutil::TestListener echo_listener(
      t, [echo_dst](const common::net::Conn& c) { return tunnel::testutil::FixedDestination(c, echo_dst); });
  PlainRelay plain;
  tunnel::testutil::TestListener plain_listener(plain, [echo_dst](const common::net::Conn& c) {
    return tunnel::testutil::FixedDestination(c, echo_dst);
  });
  // Dispatch, socat, direct and plain relay samples, in connections per second.
  std::vector<double> pc, sc, dc, rc;
  // With the defaults this makes 3 rounds of 4 paths with 2000 connections each, 24000 in total.
  for (int r = 0; r < rounds; ++r) {
    dc.push_back(ShortConnections(echo.Port(), shorts));
    rc.push_back(ShortConnections(plain_listener.Port(), shorts));
    pc.push_back(ShortConnections(echo_listener.Port(), shorts));
    sc.push_back(ShortConnections(socat_echo, shorts));
  }
  Stop(socat);
  std::printf("direct connections per second: %.0f\n", Median(dc));
  std::printf("plain relay connections per second: %.0f\n", Median(rc));
  std::printf("dispatch connections per second: %.0f\n", Median(pc));
  std::printf("socat connections per second: %.0f\n", Median(sc));
  std::printf("dispatch/socat connections-per-second ratio: %.2f\n", Median(pc) / Median(sc));
  std::printf("dispatch/direct connections-per-second ratio: %.2f\n", Median(pc) / Median(dc));
  std::printf("engine resident memory after the run: %.1f MiB\n", t.Manager().Memory() / 1048576.0);
  // _Exit does not flush stdio buffers, so results still held there would be lost without this.
  std::fflush(stdout);
  // Ends the process without running destructors, so the echo thread, the listeners and the tunnel
  // are not wound down. Child processes must therefore be stopped before this point.
  std::_Exit(0);
}
