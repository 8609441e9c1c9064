// End-to-end benchmark of the mixed port: a bounded loop of short HTTP requests (connect, one request,
// the whole response, close) through its HTTP proxy and SOCKS5 paths to a local origin, with the
// engine's dispatcher and a direct outbound behind it. Measured in the same run against tinyproxy
// (HTTP) and microsocks (SOCKS5) started on loopback, with the same origin and the same clients.
// Usage: mixed_bench [rounds] [requests per round] [client threads]
//        mixed_bench serve   (only the engine's mixed port, for a profiler; prints its port)
//        mixed_bench drive http|socks5|origin PROXY-PORT [requests] [client threads] [seconds]
//          (clients and origin against any proxy port; stops after `requests` or, when seconds > 0, at
//          the deadline; prints the rate and the p50/p99 latency of the requests that succeeded)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "listener/auth/client_filter.h"
#include "listener/mixed/mixed.h"
#include "log/log.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

using bench::Connect;
using bench::ReadExactly;
using bench::WriteAll;

using Clock = std::chrono::steady_clock;

int Listen(uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 1024);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

uint16_t FreePort() {
  uint16_t port = 0;
  ::close(Listen(port));
  return port;
}

// argv is built before the fork; the child only calls the system.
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
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

bool WaitListening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int s = Connect(port);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Reads to the end of the stream; true when the response is a 200.
bool ReadResponse(int s) {
  std::string got;
  char buf[4096];
  ssize_t r;
  while ((r = ::read(s, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
  return got.starts_with("HTTP/1.1 200") && got.ends_with("ok");
}

// Blocking threads answering every request with a short 200 and closing.
struct Origin {
  uint16_t port = 0;
  int fd = -1;
  std::vector<std::thread> threads;
  explicit Origin(int count = 4) {
    fd = Listen(port);
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this] {
        static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        while (true) {
          int c = ::accept(fd, nullptr, nullptr);
          if (c < 0) return;
          char buf[4096];
          std::string req;
          while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t r = ::read(c, buf, sizeof buf);
            if (r <= 0) break;
            req.append(buf, static_cast<size_t>(r));
          }
          WriteAll(c, reply, sizeof reply - 1);
          ::close(c);
        }
      });
    }
  }
  ~Origin() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    for (auto& t : threads) t.join();
  }
};

bool HttpRequest(uint16_t proxy, uint16_t origin) {
  int s = Connect(proxy);
  if (s < 0) return false;
  std::string req = "GET http://127.0.0.1:" + std::to_string(origin) +
                    "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin) +
                    "\r\nConnection: close\r\n\r\n";
  bool ok = WriteAll(s, req.data(), req.size()) && ReadResponse(s);
  ::close(s);
  return ok;
}

// Through a port that hands connections to the dispatcher with a fixed destination: the
// dispatcher's own share of the cost, without any proxy protocol.
bool DirectRequest(uint16_t port, uint16_t) {
  int s = Connect(port);
  if (s < 0) return false;
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool ok = WriteAll(s, req.data(), req.size()) && ReadResponse(s);
  ::close(s);
  return ok;
}

bool Socks5Request(uint16_t proxy, uint16_t origin) {
  int s = Connect(proxy);
  if (s < 0) return false;
  const uint8_t hello[] = {5, 1, 0};
  uint8_t choice[2], reply[10];
  const uint8_t connect[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(origin >> 8), static_cast<uint8_t>(origin)};
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool ok = WriteAll(s, hello, sizeof hello) && ReadExactly(s, choice, 2) && choice[1] == 0 &&
            WriteAll(s, connect, sizeof connect) && ReadExactly(s, reply, sizeof reply) && reply[1] == 0 &&
            WriteAll(s, req.data(), req.size()) && ReadResponse(s);
  ::close(s);
  return ok;
}

// Requests per second of `requests` requests spread over `threads` clients.
double Load(bool (*one)(uint16_t, uint16_t), uint16_t proxy, uint16_t origin, int requests, int threads) {
  std::atomic<int> next{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      while (next.fetch_add(1) < requests) {
        if (!one(proxy, origin)) failed.fetch_add(1);
      }
    });
  }
  for (auto& c : clients) c.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed.load() > 0)
    std::fprintf(stderr, "%d of %d requests through port %u failed\n", failed.load(), requests, proxy);
  return (requests - failed.load()) / secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// Fixed-time load for driving other programs: each client records the latency of every request that
// succeeded, from connect to the end of the response.
struct DriveResult {
  double rate = 0;
  long done = 0, failed = 0;
  double p50_ms = 0, p99_ms = 0;
};

DriveResult TimedLoad(bool (*one)(uint16_t, uint16_t), uint16_t proxy, uint16_t origin, long requests,
                      int threads, double seconds) {
  std::atomic<long> next{0}, failed{0};
  std::vector<std::vector<float>> lat(static_cast<size_t>(threads));
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(seconds > 0 ? seconds : 1e9));
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      auto& mine = lat[static_cast<size_t>(t)];
      mine.reserve(1 << 16);
      while ((requests <= 0 || next.fetch_add(1) < requests)) {
        const auto t0 = Clock::now();
        if (t0 >= deadline) break;
        if (one(proxy, origin)) {
          mine.push_back(std::chrono::duration<float, std::milli>(Clock::now() - t0).count());
        } else {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  DriveResult r;
  r.done = static_cast<long>(all.size());
  r.failed = failed.load();
  r.rate = r.done / secs;
  if (!all.empty()) {
    auto at = [&](double q) {
      auto k = static_cast<size_t>(q * static_cast<double>(all.size() - 1));
      std::nth_element(all.begin(), all.begin() + static_cast<long>(k), all.end());
      return static_cast<double>(all[k]);
    };
    r.p50_ms = at(0.50);
    r.p99_ms = at(0.99);
  }
  return r;
}

int Drive(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string kind = argv[2];
  auto one = kind == "http" ? HttpRequest : kind == "origin" ? DirectRequest : Socks5Request;
  auto proxy = static_cast<uint16_t>(std::atoi(argv[3]));
  const long requests = argc > 4 ? std::atol(argv[4]) : 3000;
  const int threads = argc > 5 ? std::atoi(argv[5]) : 8;
  const double seconds = argc > 6 ? std::atof(argv[6]) : 0;
  // Enough origin threads that 64 clients wait on the proxy, not on the origin.
  Origin origin(std::max(4, threads / 2));
  // "origin" asks the origin itself: what the clients and the origin reach with no proxy between.
  if (kind == "origin") proxy = origin.port;
  const DriveResult r = TimedLoad(one, proxy, origin.port, requests, threads, seconds);
  std::printf("%s requests per second: %.0f\n", kind.c_str(), r.rate);
  std::printf("requests %ld failed %ld p50 %.3f ms p99 %.3f ms\n", r.done, r.failed, r.p50_ms, r.p99_ms);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "drive") return Drive(argc, argv);
  const bool serve = argc > 1 && std::string(argv[1]) == "serve";
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 3000;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
  logging::SetLevel(logging::LogLevel::Warning);

  Origin origin;

  tunnel::statistic::Manager manager;
  tunnel::Options o;
  o.manager = &manager;
  tunnel::Tunnel t(o);
  tunnel::testutil::RunTask(t.UpdateProxies(
      {{"DIRECT", tunnel::testutil::NewDirect()}, {"GLOBAL", tunnel::testutil::NewDirect("GLOBAL")}}, {}));
  t.SetMode(tunnel::TunnelMode::Direct);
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
  const common::AddrPort origin_addr(common::IP::V4(127, 0, 0, 1), origin.port);
  if (serve) {
    std::printf("%u\n", mixed_port);
    std::fflush(stdout);
    ::pause();
    return 0;
  }
  tunnel::testutil::TestListener fixed(t, [origin_addr](const common::net::Conn& c) {
    return tunnel::testutil::FixedDestination(c, origin_addr);
  });

  char dir_tmpl[] = "/tmp/mixed_bench_XXXXXX";
  const std::string dir = ::mkdtemp(dir_tmpl);
  ::chmod(dir.c_str(), 0755);
  const uint16_t tiny_port = FreePort();
  const std::string conf = dir + "/tinyproxy.conf";
  std::ofstream(conf)
      << "Port " << tiny_port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 1024\n"
      << "Allow 127.0.0.1\nLogLevel Critical\nUser nobody\nGroup nogroup\nDisableViaHeader Yes\n";
  pid_t tiny = Start({"tinyproxy", "-d", "-c", conf});
  const uint16_t socks_port = FreePort();
  pid_t socks = Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
  if (!WaitListening(tiny_port) || !WaitListening(socks_port)) {
    std::fprintf(stderr, "tinyproxy or microsocks did not start\n");
    return 1;
  }

  std::vector<double> mh, th, ms, ss, fd;
  for (int r = 0; r < rounds; ++r) {
    mh.push_back(Load(HttpRequest, mixed_port, origin.port, requests, threads));
    th.push_back(Load(HttpRequest, tiny_port, origin.port, requests, threads));
    ms.push_back(Load(Socks5Request, mixed_port, origin.port, requests, threads));
    ss.push_back(Load(Socks5Request, socks_port, origin.port, requests, threads));
    fd.push_back(Load(DirectRequest, fixed.Port(), origin.port, requests, threads));
  }
  Stop(tiny);
  Stop(socks);
  std::remove(conf.c_str());
  ::rmdir(dir.c_str());

  std::printf("mixed HTTP requests per second: %.0f\n", Median(mh));
  std::printf("tinyproxy requests per second: %.0f\n", Median(th));
  std::printf("mixed SOCKS5 requests per second: %.0f\n", Median(ms));
  std::printf("microsocks requests per second: %.0f\n", Median(ss));
  std::printf("dispatcher alone (fixed destination) requests per second: %.0f\n", Median(fd));
  std::printf("mixed/tinyproxy requests-per-second ratio: %.2f\n", Median(mh) / Median(th));
  std::printf("mixed/microsocks requests-per-second ratio: %.2f\n", Median(ms) / Median(ss));
  std::printf("engine resident memory after the run: %.1f MiB\n", manager.Memory() / 1048576.0);
  return 0;
}
