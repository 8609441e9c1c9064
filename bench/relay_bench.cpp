// The engine's relay as a program that outside tools can measure (bench/relay_bench.sh drives it).
//
//   relay_bench listen --to PORT [--port PORT] [--pooled] [--threads N]
//       accepts on 127.0.0.1 and relays each connection to 127.0.0.1:PORT (splice path, or the pooled
//       copy with --pooled) on the first N of the engine's loops (all of them by default), each
//       connection on one loop taken in turn; prints "listening on
//       127.0.0.1:<port>" and runs until SIGINT or SIGTERM.
//   relay_bench plain --to PORT [--port PORT]
//       the same relaying with nothing of the engine: two blocking threads per connection, each
//       receiving into a buffer of the pooled copy's largest size and sending it on. The reference
//       for what a user-space copy costs on this machine.
//   relay_bench idle [N] [--pooled]
//       holds N idle relayed connections after data has passed both ways on each, and prints what one
//       of them costs the relay: resident bytes, descriptors and kernel pipe buffers. The clients and
//       the sink live in a child process, so every figure is the relay's own.
//   relay_bench sink --port PORT
//       accepts on 127.0.0.1:PORT; on each connection reads to the end of the stream and answers with
//       the count and digest of what arrived.
//   relay_bench push --port PORT --bytes N
//       sends N bytes of a fixed pattern, half-closes, and checks the sink's answer: exits 1 when a
//       byte was lost, added or changed on the way.
//   relay_bench free-port
//       prints a loopback TCP port that was free a moment ago.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"

namespace {

namespace asio = boost::asio;

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int Listen(uint16_t want, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(want);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (::listen(fd, 4096) != 0) Die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A connected socket, or -1 with errno set.
int TryDial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int Dial(uint16_t port) {
  int fd = TryDial(port);
  if (fd < 0) Die("connect");
  return fd;
}

void RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Accepts on a listening descriptor and relays every connection to the target on the engine's event
// loops, as the engine's listeners do: each connection lives on one loop for its whole life, the
// loops taken in turn (the first `loops` of them).
class EngineRelay {
 public:
  EngineRelay(int listen_fd, uint16_t target, int loops)
      : acceptor_(common::Loop(0), asio::ip::tcp::v4(), listen_fd),
        target_(target),
        loops_(std::clamp<unsigned>(static_cast<unsigned>(loops), 1, common::LoopCount())) {
    common::SpawnOnLoop(0, AcceptLoop());
  }
  ~EngineRelay() {
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    common::Shutdown();
  }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (unsigned next = 0;; next = (next + 1) % loops_) {
      asio::ip::tcp::socket s(common::Loop(next));
      auto [ec] = co_await acceptor_.async_accept(s, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      common::SpawnOnLoop(next, Serve(std::move(s)));
    }
  }
  asio::awaitable<void> Serve(asio::ip::tcp::socket client) {
    asio::ip::tcp::socket up(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint target{asio::ip::address_v4::loopback(), target_};
    auto [ec] = co_await up.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto left = common::net::TcpConn::New(common::net::TcpSocket(std::move(client)));
    auto right = common::net::TcpConn::New(common::net::TcpSocket(std::move(up)));
    co_await common::net::Relay(left, right);
  }

  asio::ip::tcp::acceptor acceptor_;
  uint16_t target_;
  unsigned loops_;
};

int ListenMode(int argc, char** argv) {
  uint16_t target = 0, want = 0;
  int threads = static_cast<int>(common::LoopCount());
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--to" && i + 1 < argc) {
      target = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--port" && i + 1 < argc) {
      want = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--pooled") {
      common::net::SetSpliceEnabled(false);
    } else {
      std::fprintf(stderr, "listen: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (target == 0) {
    std::fprintf(stderr, "listen: --to PORT is required\n");
    return 2;
  }
  uint16_t port = 0;
  int fd = Listen(want, &port);
  EngineRelay relay(fd, target, threads);
  std::printf("listening on 127.0.0.1:%u\n", port);
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

struct Holdings {
  long resident = 0;       // bytes
  long fds = 0;            // open descriptors
  long pipe_fds = 0;       // of which pipe ends
  long pipe_capacity = 0;  // bytes the kernel reserves for the pipes held
  long pipe_queued = 0;    // bytes sitting in them
};

Holdings Measure() {
  Holdings h;
  long size = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  h.resident = resident * ::sysconf(_SC_PAGESIZE);
  std::set<std::string> pipes;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) Die("opendir");
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    h.fds++;
    char target[64] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::strncmp(target, "pipe:", 5) != 0) continue;
    h.pipe_fds++;
    // Both ends name one pipe: count its buffer once.
    if (!pipes.insert(target).second) continue;
    int cap = ::fcntl(fd, F_GETPIPE_SZ);
    if (cap > 0) h.pipe_capacity += cap;
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0) h.pipe_queued += queued;
  }
  ::closedir(d);
  return h;
}

// The child side of the idle figure: dials through the relay, passes data both ways on each
// connection, and holds everything open until the parent closes the control pipe.
[[noreturn]] void IdleClients(int control, uint16_t relay_port, int sink_fd, int n) {
  std::vector<char> chunk(64 * 1024, 'x');
  std::vector<int> held;
  held.reserve(static_cast<size_t>(2 * n + 100));
  auto exchange = [&](int a, int b) {
    // a -> b, then b -> a, each 64 KiB.
    for (int dir = 0; dir < 2; dir++) {
      int from = dir == 0 ? a : b, to = dir == 0 ? b : a;
      size_t sent = 0;
      while (sent < chunk.size()) {
        ssize_t w = ::write(from, chunk.data() + sent, chunk.size() - sent);
        if (w <= 0) Die("write");
        sent += static_cast<size_t>(w);
      }
      size_t got = 0;
      std::vector<char> in(chunk.size());
      while (got < chunk.size()) {
        ssize_t r = ::read(to, in.data(), in.size() - got);
        if (r <= 0) Die("read");
        got += static_cast<size_t>(r);
      }
    }
  };
  auto establish = [&](int count) {
    for (int i = 0; i < count; i++) {
      int c = Dial(relay_port);
      int s = ::accept4(sink_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) Die("accept");
      exchange(c, s);
      held.push_back(c);
      held.push_back(s);
    }
  };
  char step = 0;
  establish(50);  // warm-up: allocator classes, coroutine frame caches, per-thread pipes
  if (::write(control, "w", 1) != 1 || ::read(control, &step, 1) != 1) _exit(1);
  establish(n);
  if (::write(control, "d", 1) != 1) _exit(1);
  while (::read(control, &step, 1) > 0) {
  }
  _exit(0);
}

int IdleMode(int n, bool pooled) {
  RaiseDescriptorLimit();
  common::net::SetSpliceEnabled(!pooled);
  uint16_t sink_port = 0, relay_port = 0;
  int sink_fd = Listen(0, &sink_port);
  int relay_fd = Listen(0, &relay_port);
  int control[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) Die("socketpair");
  pid_t child = ::fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    ::close(relay_fd);
    ::close(control[0]);
    IdleClients(control[1], relay_port, sink_fd, n);
  }
  ::close(sink_fd);
  ::close(control[1]);
  char step = 0;
  Holdings before, after;
  {
    EngineRelay relay(relay_fd, sink_port, 4);
    if (::read(control[0], &step, 1) != 1) Die("warm-up");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    before = Measure();
    if (::write(control[0], "g", 1) != 1) Die("control");
    if (::read(control[0], &step, 1) != 1) Die("connections");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    after = Measure();
    ::close(control[0]);
    ::waitpid(child, nullptr, 0);
  }
  auto per = [n](long a, long b) { return static_cast<double>(b - a) / n; };
  std::printf("idle relayed connections: %d (%s), 64 KiB passed each way on each\n", n,
              pooled ? "pooled copy" : "splice");
  std::printf("resident bytes per idle relayed connection: %.0f\n", per(before.resident, after.resident));
  std::printf("descriptors per idle relayed connection: %.2f\n", per(before.fds, after.fds));
  std::printf("pipe descriptors per idle relayed connection: %.2f\n", per(before.pipe_fds, after.pipe_fds));
  std::printf("kernel pipe buffer bytes per idle relayed connection: %.0f\n",
              per(before.pipe_capacity, after.pipe_capacity));
  std::printf(
      "pipe buffer bytes the process holds in all: %ld (empty pipes kept for reuse, standard streams)\n",
      after.pipe_capacity);
  std::printf("bytes queued in pipes: %ld\n", after.pipe_queued);
  return 0;
}

// A digest of a byte stream that does not depend on how the stream was cut into reads.
class Digest {
 public:
  void Add(const uint8_t* p, size_t n) {
    for (; n > 0 && count_ % 8 != 0; p++, n--) AddByte(*p);
    for (; n >= 8; p += 8, n -= 8) {
      std::memcpy(&word_, p, 8);  // little-endian, as AddByte builds it
      count_ += 8;
      Mix();
    }
    for (; n > 0; p++, n--) AddByte(*p);
  }
  uint64_t Count() const { return count_; }
  uint64_t Value() {
    if (count_ % 8 != 0) Mix();
    return hash_ ^ count_;
  }

 private:
  void AddByte(uint8_t b) {
    word_ |= static_cast<uint64_t>(b) << (8 * (count_ % 8));
    if (++count_ % 8 == 0) Mix();
  }
  void Mix() {
    hash_ = (hash_ ^ word_) * 0x100000001b3ULL;
    hash_ ^= hash_ >> 29;
    word_ = 0;
  }
  uint64_t word_ = 0;
  uint64_t hash_ = 0xcbf29ce484222325ULL;
  uint64_t count_ = 0;
};

void Pattern(std::vector<uint8_t>& chunk, uint64_t offset) {
  for (size_t i = 0; i < chunk.size(); i++) {
    uint64_t at = offset + i;
    chunk[i] = static_cast<uint8_t>((at * 0x9E3779B1u) >> 13);
  }
}

void SendAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, b, n);
    if (w <= 0) Die("write");
    b += w;
    n -= static_cast<size_t>(w);
  }
}

int SinkMode(uint16_t want) {
  uint16_t port = 0;
  int fd = Listen(want, &port);
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      Digest d;
      std::vector<uint8_t> buf(256 * 1024);
      for (;;) {
        ssize_t n = ::read(c, buf.data(), buf.size());
        if (n <= 0) break;
        d.Add(buf.data(), static_cast<size_t>(n));
      }
      uint64_t answer[2] = {d.Count(), d.Value()};
      SendAll(c, answer, sizeof answer);
      ::close(c);
    }).detach();
  }
}

int PushMode(uint16_t port, uint64_t bytes) {
  int fd = Dial(port);
  Digest want;
  std::vector<uint8_t> chunk(256 * 1024);
  for (uint64_t sent = 0; sent < bytes;) {
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(256 * 1024, bytes - sent)));
    Pattern(chunk, sent);
    want.Add(chunk.data(), chunk.size());
    SendAll(fd, chunk.data(), chunk.size());
    sent += chunk.size();
  }
  ::shutdown(fd, SHUT_WR);
  uint64_t answer[2] = {};
  size_t got = 0;
  while (got < sizeof answer) {
    ssize_t n = ::read(fd, reinterpret_cast<uint8_t*>(answer) + got, sizeof answer - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != sizeof answer) {
    std::fprintf(stderr, "push: the sink's answer did not come back\n");
    return 1;
  }
  if (answer[0] != bytes || answer[1] != want.Value()) {
    std::fprintf(stderr, "push: lost or changed bytes: sent %llu, received %llu%s\n",
                 static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(answer[0]),
                 answer[0] == bytes ? " with another digest" : "");
    return 1;
  }
  std::printf("%llu bytes arrived whole\n", static_cast<unsigned long long>(bytes));
  return 0;
}

// "--name value" from argv, or `fallback`.
long long Flag(int argc, char** argv, const char* name, long long fallback) {
  for (int i = 2; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], name) == 0) return std::atoll(argv[i + 1]);
  }
  return fallback;
}

int FreePort() {
  uint16_t port = 0;
  int fd = Listen(0, &port);
  ::close(fd);
  std::printf("%u\n", port);
  return 0;
}

// One direction of the plain relay: receive, send everything received, half-close at the end.
void PlainCopy(int from, int to) {
  std::vector<uint8_t> buf(common::net::kRelayMaxBufferSize);
  for (;;) {
    ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t m = ::send(to, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) {
        ::shutdown(from, SHUT_RD);
        return;
      }
      done += m;
    }
  }
  ::shutdown(to, SHUT_WR);
}

int PlainMode(int argc, char** argv) {
  long long target = Flag(argc, argv, "--to", 0), want = Flag(argc, argv, "--port", 0);
  if (target <= 0 || target > 65535 || want < 0 || want > 65535) {
    std::fprintf(stderr, "plain: --to PORT [--port PORT] required\n");
    return 2;
  }
  uint16_t port = 0;
  int fd = Listen(static_cast<uint16_t>(want), &port);
  std::printf("listening on 127.0.0.1:%u\n", port);
  std::fflush(stdout);
  for (;;) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread([client, to = static_cast<uint16_t>(target)] {
      int up = TryDial(to);
      if (up < 0) {
        ::close(client);
        return;
      }
      std::thread back([client, up] { PlainCopy(up, client); });
      PlainCopy(client, up);
      back.join();
      ::close(client);
      ::close(up);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The plain relay and the load tools write to sockets whose peer may be gone.
  ::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "listen") {
    // Blocked before any thread starts, so that sigwait alone receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return ListenMode(argc - 2, argv + 2);
  }
  if (mode == "idle") {
    int n = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (n <= 0) n = 1000;
    bool pooled = argc > 3 && std::strcmp(argv[3], "--pooled") == 0;
    return IdleMode(n, pooled);
  }
  if (mode == "plain") return PlainMode(argc, argv);
  if (mode == "sink") return SinkMode(static_cast<uint16_t>(Flag(argc, argv, "--port", 0)));
  if (mode == "push") {
    long long port = Flag(argc, argv, "--port", 0), bytes = Flag(argc, argv, "--bytes", 1 << 30);
    if (port <= 0 || port > 65535 || bytes < 0) {
      std::fprintf(stderr, "push: --port PORT [--bytes N] required\n");
      return 2;
    }
    return PushMode(static_cast<uint16_t>(port), static_cast<uint64_t>(bytes));
  }
  if (mode == "free-port") return FreePort();
  std::fprintf(stderr,
               "usage: relay_bench listen --to PORT [--port PORT] [--pooled] [--threads N]\n"
               "       relay_bench plain --to PORT [--port PORT]\n"
               "       relay_bench idle [N] [--pooled]\n"
               "       relay_bench sink --port PORT\n"
               "       relay_bench push --port PORT [--bytes N]\n"
               "       relay_bench free-port\n");
  return 2;
}
