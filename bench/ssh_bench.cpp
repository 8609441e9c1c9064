// End-to-end benchmark of the SSH outbound: a large download and a loop of short requests through the
// engine's mixed port (SOCKS5), the dispatcher and an `ssh` outbound to nginx, against OpenSSH's own
// `ssh -L` port forwarding to the same nginx through the same sshd, measured in the same run.
// Usage: ssh_bench [download MiB] [short requests] [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "bench/bench_util.h"
#include "common/structure/value.h"
#include "constant/path.h"
#include "listener/auth/client_filter.h"
#include "listener/mixed/mixed.h"
#include "log/log.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/sshd.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

using bench::Connect;
using bench::ReadExactly;
using bench::WriteAll;

using Clock = std::chrono::steady_clock;

// A connection to 127.0.0.1:`target`: through the SOCKS5 port `socks` when it is not 0, else direct.
int Open(uint16_t socks, uint16_t target) {
  if (socks == 0) return Connect(target);
  int s = Connect(socks);
  if (s < 0) return -1;
  const unsigned char hello[] = {5, 1, 0};
  unsigned char reply[10];
  const unsigned char req[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target)};
  if (!WriteAll(s, hello, sizeof hello) || !ReadExactly(s, reply, 2) || !WriteAll(s, req, sizeof req) ||
      !ReadExactly(s, reply, 10) || reply[1] != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// One GET of `path` with the connection closed by the server at its end; the bytes received.
size_t Get(uint16_t socks, uint16_t target, const char* path) {
  int s = Open(socks, target);
  if (s < 0) return 0;
  const std::string req = std::string("GET ") + path + " HTTP/1.0\r\nHost: origin\r\n\r\n";
  size_t total = 0;
  if (WriteAll(s, req.data(), req.size())) {
    static thread_local std::vector<char> buf(1 << 20);
    ssize_t r;
    while ((r = ::read(s, buf.data(), buf.size())) > 0) total += static_cast<size_t>(r);
  }
  ::close(s);
  return total;
}

pid_t Start(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Stops the peers this program started, on every way out of main.
struct Peers {
  std::vector<pid_t> pids;
  ~Peers() {
    for (pid_t p : pids) Stop(p);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 200;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  logging::SetLevel(logging::LogLevel::Warning);
  if (const std::string why = testkit::Sshd::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    return 0;
  }
  testkit::Sshd sshd;
  Peers peers;  // stopped before sshd goes
  if (!sshd.Ready()) {
    std::fprintf(stderr, "sshd did not start:\n%s\n", sshd.Log().c_str());
    return 1;
  }
  const std::string dir = sshd.Dir().Path().string();

  // nginx with a sparse file of the download's size and a small page.
  const uint16_t nginx_port = testkit::FreeLoopbackPort();
  std::filesystem::create_directories(dir + "/www");
  sshd.Dir().Write("www/small", "ok");
  if (std::system(("truncate -s " + std::to_string(mib) + "M " + dir + "/www/big").c_str()) != 0) return 1;
  sshd.Dir().Write("nginx.conf", "daemon off; pid " + dir + "/nginx.pid; error_log " + dir +
                                     "/nginx.err; worker_processes 2;\nevents { worker_connections 1024; }\n"
                                     "http { access_log off; sendfile on; server { listen 127.0.0.1:" +
                                     std::to_string(nginx_port) + "; root " + dir + "/www; } }\n");
  peers.pids.push_back(Start({"nginx", "-c", dir + "/nginx.conf", "-p", dir}));
  if (!testkit::WaitListening(nginx_port)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  // The reference: ssh -L through the same sshd.
  const uint16_t forward_port = testkit::FreeLoopbackPort();
  peers.pids.push_back(
      Start({"ssh", "-N", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
             "BatchMode=yes", "-i", sshd.Ed25519Key(), "-p", std::to_string(sshd.Port()), "-L",
             "127.0.0.1:" + std::to_string(forward_port) + ":127.0.0.1:" + std::to_string(nginx_port),
             sshd.User() + "@127.0.0.1"}));
  if (!testkit::WaitListening(forward_port)) {
    std::fprintf(stderr, "ssh -L did not start\n");
    return 1;
  }

  // The engine: mixed port, dispatcher in global mode, the ssh outbound.
  constant::Path().SetHomeDir(dir);
  tunnel::statistic::Manager manager;
  tunnel::Options o;
  o.manager = &manager;
  tunnel::Tunnel t(o);
  auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(
      "{name: ssh, type: ssh, server: 127.0.0.1, port: " + std::to_string(sshd.Port()) + ", username: " +
      sshd.User() + ", private-key: " + sshd.Ed25519Key() + ", host-key: ['" + sshd.HostKeyLine() + "']}"));
  if (!proxy) {
    std::fprintf(stderr, "ssh proxy: %s\n", proxy.error().Text().c_str());
    return 1;
  }
  tunnel::testutil::RunTask(t.UpdateProxies({{"GLOBAL", *proxy}}, {}));
  t.SetMode(tunnel::TunnelMode::Global);
  t.SetStatus(tunnel::TunnelStatus::Running);
  listener::auth::SetAllowedIPs({*common::Prefix::Parse("127.0.0.0/8")});
  listener::config::AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = listener::auth::NilAuthStore();
  auto mixed = tunnel::testutil::RunTask(listener::mixed::NewWithConfig(cfg, t));
  if (!mixed) {
    std::fprintf(stderr, "mixed listener: %s\n", mixed.error().Text().c_str());
    return 1;
  }
  const uint16_t mixed_port = common::AddrPort::Parse((*mixed)->Address())->Port();

  // Warm both paths (the engine logs in on its first dial).
  Get(mixed_port, nginx_port, "/small");
  Get(0, forward_port, "/small");

  const size_t want = mib << 20;
  double engine_bps = 0, openssh_bps = 0, engine_rps = 0, openssh_rps = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const bool engine : {true, false}) {
      const auto t0 = Clock::now();
      const size_t got = engine ? Get(mixed_port, nginx_port, "/big") : Get(0, forward_port, "/big");
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (got < want) {
        std::fprintf(stderr, "%s download ended after %zu of %zu bytes\n", engine ? "engine" : "openssh", got,
                     want);
        return 1;
      }
      double& best = engine ? engine_bps : openssh_bps;
      best = std::max(best, static_cast<double>(got) / secs);
    }
    for (const bool engine : {true, false}) {
      const auto t0 = Clock::now();
      for (int i = 0; i < requests; ++i) {
        const size_t got = engine ? Get(mixed_port, nginx_port, "/small") : Get(0, forward_port, "/small");
        if (got == 0) {
          std::fprintf(stderr, "%s request %d failed\n", engine ? "engine" : "openssh", i);
          return 1;
        }
      }
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      double& best = engine ? engine_rps : openssh_rps;
      best = std::max(best, requests / secs);
    }
  }
  std::printf("engine-ssh download: %.0f MiB/s, openssh-forward: %.0f MiB/s\n", engine_bps / (1 << 20),
              openssh_bps / (1 << 20));
  std::printf("engine-ssh/openssh-forward throughput ratio: %.2f\n", engine_bps / openssh_bps);
  std::printf("engine-ssh short requests: %.0f/s, openssh-forward: %.0f/s\n", engine_rps, openssh_rps);
  std::printf("engine-ssh/openssh-forward requests-per-second ratio: %.2f\n", engine_rps / openssh_rps);
  (void)(*mixed)->Close();
  return 0;
}
