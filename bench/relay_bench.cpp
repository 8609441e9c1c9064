// Relay throughput and idle memory.
//
//   relay_bench [seconds [rounds]]
//                           loopback throughput: direct to a sink, through the engine's Relay, and
//                           through v2ray (dokodemo-door -> freedom) in the same run; prints ratios.
//   relay_bench --idle [n] [--pooled]
//                           holds n idle relayed connections and prints resident memory per connection
//                           (splice path, or the pooled copy with --pooled).
//
// Clients and the sink are plain blocking sockets on threads of their own, so the only event-loop
// work in the process is the relay's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net/relay.h"
#include "common/net/tcp_conn.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int Listen(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (::listen(fd, 4096) != 0) Die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Counts what arrives on each accepted connection until it ends.
class Sink {
 public:
  Sink() : fd_(Listen(&port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          std::vector<char> buf(256 * 1024);
          for (;;) {
            ssize_t n = ::read(c, buf.data(), buf.size());
            if (n <= 0) break;
            received_ += static_cast<uint64_t>(n);
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  uint64_t received() const { return received_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
  std::atomic<uint64_t> received_{0};
};

// Pushes data to `port` for `seconds` and returns MiB/s as the sink saw it: the clock stops when the
// sink has everything that was written.
double Push(Sink& sink, uint16_t port, double seconds, bool must_be_lossless) {
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; i++) {
    fd = Dial(port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd < 0) Die("connect");
  uint64_t base = sink.received();
  std::vector<char> chunk(128 * 1024, 'x');
  auto start = Clock::now();
  auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t sent = 0;
  while (Clock::now() < stop) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) Die("write");
    sent += static_cast<uint64_t>(n);
  }
  auto give_up = Clock::now() + std::chrono::seconds(10);
  while (sink.received() - base < sent && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t got = sink.received() - base;
  ::close(fd);
  if (got != sent) {
    std::fprintf(stderr, "%s: sent %llu, received %llu\n", must_be_lossless ? "lost data" : "warning: short",
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got));
    if (must_be_lossless) std::exit(1);
  }
  return static_cast<double>(got) / elapsed / (1024.0 * 1024.0);
}

// The engine's relay: accepts on a port of its own and joins every client to the sink.
class EngineRelay {
 public:
  explicit EngineRelay(uint16_t target, int threads = 2)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), target_(target) {
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { io_.run(); });
  }
  ~EngineRelay() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      asio::ip::tcp::socket s(asio::make_strand(io_));
      co_await acceptor_.async_accept(s, asio::use_awaitable);
      asio::co_spawn(s.get_executor(), Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(asio::ip::tcp::socket client) {
    asio::ip::tcp::socket up(co_await asio::this_coro::executor);
    co_await up.async_connect({asio::ip::address_v4::loopback(), target_}, asio::use_awaitable);
    auto left = common::net::TcpConn::New(common::net::TcpSocket(std::move(client)));
    auto right = common::net::TcpConn::New(common::net::TcpSocket(std::move(up)));
    co_await common::net::Relay(left, right);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t target_;
  std::vector<std::thread> threads_;
};

uint16_t FreePort() {
  uint16_t port;
  int fd = Listen(&port);
  ::close(fd);
  return port;
}

// v2ray with a dokodemo-door inbound forwarding to the sink through a freedom outbound.
class V2ray {
 public:
  explicit V2ray(uint16_t target) : port_(FreePort()) {
    char dir[] = "/tmp/relay_bench_XXXXXX";
    if (!::mkdtemp(dir)) Die("mkdtemp");
    dir_ = dir;
    config_ = dir_ + "/config.json";
    std::ofstream(config_)
        << "{\"log\":{\"loglevel\":\"none\"},"
        << "\"inbounds\":[{\"listen\":\"127.0.0.1\",\"port\":" << port_
        << ",\"protocol\":\"dokodemo-door\",\"settings\":{\"address\":\"127.0.0.1\",\"port\":" << target
        << ",\"network\":\"tcp\"}}],"
        << "\"outbounds\":[{\"protocol\":\"freedom\"}]}\n";
    pid_ = ::fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl("/usr/bin/v2ray", "v2ray", "-config", config_.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200; i++) {
      int fd = Dial(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::fprintf(stderr, "v2ray did not start\n");
    std::exit(1);
  }
  ~V2ray() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::unlink(config_.c_str());
    ::rmdir(dir_.c_str());
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  std::string dir_, config_;
  pid_t pid_ = -1;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The three paths take turns, round by round, so that a change in the machine's load hits all of
// them alike; each figure is the median of its rounds.
int Throughput(double seconds, int rounds) {
  Sink sink;
  EngineRelay engine(sink.port());
  V2ray v(sink.port());
  std::vector<double> direct, relay, v2;
  for (int i = 0; i < rounds; i++) {
    direct.push_back(Push(sink, sink.port(), seconds, true));
    relay.push_back(Push(sink, engine.port(), seconds, true));
    v2.push_back(Push(sink, v.port(), seconds, false));
  }
  common::net::SetSpliceEnabled(false);
  double pooled = Push(sink, engine.port(), seconds, true);
  common::net::SetSpliceEnabled(true);
  double d = Median(direct), r = Median(relay), w = Median(v2);
  std::printf("rounds: %d of %.1f s each\n", rounds, seconds);
  std::printf("direct: %.1f MiB/s\n", d);
  std::printf("relay: %.1f MiB/s\n", r);
  std::printf("relay (pooled copy, one round): %.1f MiB/s\n", pooled);
  std::printf("v2ray: %.1f MiB/s\n", w);
  std::printf("relay/direct throughput ratio: %.2f\n", r / d);
  std::printf("relay/v2ray throughput ratio: %.2f\n", r / w);
  return 0;
}

long ResidentBytes() {
  long size = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

int Idle(int n, bool splice) {
  common::net::SetSpliceEnabled(splice);
  // The sink holds its ends without any per-connection userland state.
  uint16_t sink_port;
  int sink_fd = Listen(&sink_port);
  EngineRelay engine(sink_port);
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(4 * n));
  auto establish = [&](int count) {
    for (int i = 0; i < count; i++) {
      int c = Dial(engine.port());
      if (c < 0) Die("connect");
      int s = ::accept4(sink_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) Die("accept");
      // One round trip so that both directions of the relay have run once.
      char b = 'x';
      if (::write(c, &b, 1) != 1 || ::read(s, &b, 1) != 1 || ::write(s, &b, 1) != 1 ||
          ::read(c, &b, 1) != 1) {
        Die("exchange");
      }
      fds.push_back(c);
      fds.push_back(s);
    }
  };
  establish(50);  // warm-up: allocator classes, coroutine frame caches
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = ResidentBytes();
  establish(n);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = ResidentBytes();
  std::printf("idle relayed connections: %d (%s)\n", n, splice ? "splice" : "pooled copy");
  std::printf("resident memory per idle relayed connection: %.0f bytes\n",
              static_cast<double>(after - before) / n);
  for (int fd : fds) ::close(fd);
  ::close(sink_fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--idle") == 0) {
    int n = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (n <= 0) n = 1000;
    bool pooled = argc > 3 && std::strcmp(argv[3], "--pooled") == 0;
    return Idle(n, !pooled);
  }
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) seconds = 2.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (rounds <= 0) rounds = 3;
  return Throughput(seconds, rounds);
}
