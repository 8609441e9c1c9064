// End-to-end benchmark: 200 connections relay through the dispatcher's TCP road while the geo updater
// replaces a 10 MiB country database (downloaded through the engine, checked and renamed into place),
// against runs of the same length without an update, alternating in the same run.
// Usage: geo_update_bench [seconds per run] [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "component/geodata/loader/geodat_testutil.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/mmdb_testutil.h"
#include "hub/updater/geo.h"
#include "inner/geodata/geodata.h"
#include "inner/tcp.h"
#include "log/log.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

using bench::Median;

using Clock = std::chrono::steady_clock;
constexpr int kConnections = 200;
// 10 * 2^20 = 10,485,760 bytes, the least size of each generated database.
constexpr size_t kDatabaseBytes = size_t{10} << 20;

// The port is left at 0 in the address, so bind takes a free one from the kernel and getsockname
// reads it back into `port`. The caller owns the returned descriptor. The backlog of 1024 leaves
// room for all kConnections dialled in a row.
int Listen(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1024);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Returns a connected blocking socket that the caller must close, or -1 after closing it here when
// the connect fails.
int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads and drops whatever its clients send, one thread for all of them.
class Sink {
 public:
  Sink() : fd_(Listen(port_)) {
    thread_ = std::thread([this] { Run(); });
  }
  // The join comes before the close, so Run never polls a closed listener. Run sees stop_ within
  // about 100 ms, the poll timeout, even when no client sends.
  ~Sink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    // Entry 0 is the listener for the whole life of the loop; clients follow from index 1.
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    std::vector<char> buf(256 * 1024);
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (i == 0) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          // The push may move the vector, which is why the loop goes by index. The new entry has
          // revents 0, so this pass skips it and the next poll fills it in.
          if (c >= 0) fds.push_back({c, POLLIN, 0});
          continue;
        }
        if (::read(fds[i].fd, buf.data(), buf.size()) <= 0) {
          ::close(fds[i].fd);
          // Only marked here and erased after the loop, so the indices of the remaining clients do
          // not shift during the pass.
          fds[i].fd = -1;
        }
      }
      std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
    }
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }
  // Must stay declared before fd_: members are initialised in this order, and Listen writes the
  // port while fd_ is initialised. The other way round, the 0 here would overwrite it.
  uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Serves one database file per request (the path picks one of two versions), a thread per request.
class Origin {
 public:
  Origin(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)), fd_(Listen(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        // The destructor's shutdown makes this accept fail, which ends the loop and lets the join
        // return.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] { Serve(c); }).detach();
      }
    });
  }
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void Serve(int c) {
    std::string head;
    char b[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, b, sizeof b);
      if (n <= 0) break;
      head.append(b, static_cast<size_t>(n));
    }
    // The space after the path makes this an exact match on /b. Any other request, also one cut
    // short before its blank line, gets a_.
    const std::string& body = head.find("GET /b ") == 0 ? b_ : a_;
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    // A write may take only part of the file, so it continues from the offset until everything is
    // out or the client is gone.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  }
  std::string a_, b_;
  uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

std::string Database(const std::string& code) {
  component::mmdb::testutil::Writer w("GeoLite2-Country");
  using Value = component::mmdb::testutil::Value;
  const std::string filler(1000, 'f');
  for (uint32_t i = 0; w.Bytes().size() < kDatabaseBytes; ++i) {
    for (int k = 0; k < 256; ++k, ++i) {
      w.Insert({10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0}, 24,
               Value::Map(
                   {{"country", Value::Map({{"iso_code", Value::Str(code)}})}, {"pad", Value::Str(filler)}}));
    }
  }
  return w.Bytes();
}

// Bytes per second that `conns` carry until `done` holds, written from one thread.
template <typename Done>
double Relay(const std::vector<int>& conns, Done done) {
  std::vector<pollfd> fds;
  for (int fd : conns) fds.push_back({fd, POLLOUT, 0});
  const std::string chunk(64 * 1024, 'x');
  uint64_t sent = 0;
  const auto start = Clock::now();
  while (!done()) {
    // The timeout lets `done` be asked again even when no socket can take data.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & POLLOUT)) continue;
      // The sockets are blocking, so MSG_DONTWAIT keeps one full connection from stalling the
      // others, and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. Bytes count
      // once the kernel accepts them, not when Sink reads them.
      ssize_t n = ::send(p.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<uint64_t>(n);
    }
  }
  // Divides by the time really spent, since the last pass can run beyond the moment `done` became
  // true.
  return static_cast<double>(sent) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  logging::SetLevel(logging::LogLevel::Silent);

  tunnel::Tunnel t;
  t.SetStatus(tunnel::TunnelStatus::Running);
  t.SetMode(tunnel::TunnelMode::Rule);
  tunnel::RuleList rules;
  // Matches every connection, so all traffic, the updater's downloads included, takes DIRECT.
  rules.push_back(std::make_shared<tunnel::testutil::FuncRule>(
      [](constant::Metadata&, const constant::RuleMatchHelper&) { return true; }, "DIRECT", ""));
  auto direct = tunnel::testutil::NewDirect();
  tunnel::testutil::RunTask(t.UpdateProxies({{"DIRECT", direct}}, {}));
  tunnel::testutil::RunTask(t.UpdateRules(std::move(rules), {}, {}));
  // The updater's downloads go through the same dispatcher.
  inner::SetTunnel(&t);

  Sink sink;
  const common::AddrPort dst(common::IP::V4(127, 0, 0, 1), sink.Port());
  tunnel::testutil::TestListener listener(
      t, [dst](const common::net::Conn& c) { return tunnel::testutil::FixedDestination(c, dst); });
  // Opened once and kept for all runs, so connection setup is in no measured window.
  std::vector<int> conns;
  for (int i = 0; i < kConnections; ++i) {
    int fd = Dial(listener.Port());
    if (fd < 0) {
      std::fprintf(stderr, "connection %d through the dispatcher failed\n", i);
      return 1;
    }
    conns.push_back(fd);
  }

  component::geodata::loader::testutil::TempHome home;
  const std::string a = Database("CN"), b = Database("JP");
  // Version a is in place before InitGeoIP opens it, and round 0 then fetches b.
  home.Write("Country.mmdb", a);
  Origin origin(a, b);
  inner::geodata::SetGeodataMode(false);
  inner::geodata::SetMmdbUrl(origin.Url("/a"));
  if (!inner::geodata::InitGeoIP()) {
    std::fprintf(stderr, "the country database did not open\n");
    return 1;
  }

  // Runs of `seconds` each, alternating: one starting a geo update, one without.
  std::vector<double> plain, updating;
  int updates = 0, failed = 0;
  for (int r = 0; r < rounds; ++r) {
    // Round 0 fetches /b, round 1 /a and so on, so each successful update replaces the file with
    // different content.
    inner::geodata::SetMmdbUrl(origin.Url(r % 2 ? "/a" : "/b"));
    const auto window = std::chrono::seconds(seconds);
    auto end = Clock::now() + window;
    // The counters are plain ints: only this thread touches them while it runs, and the join comes
    // before they are used again.
    std::thread updater([&] {
      auto ok = tunnel::testutil::RunTask(hub::updater::UpdateGeoDatabases());
      ok ? ++updates : ++failed;
    });
    updating.push_back(Relay(conns, [&end] { return Clock::now() >= end; }));
    // Waits for an update that outlasts its window, so it cannot slow the plain run that follows.
    // That extra time is in neither figure.
    updater.join();
    end = Clock::now() + window;
    plain.push_back(Relay(conns, [&end] { return Clock::now() >= end; }));
  }
  for (int fd : conns) ::close(fd);
  std::printf("relay throughput: %.2f Gbit/s\n", Median(plain) * 8 / 1e9);
  std::printf("relay during geo updates throughput: %.2f Gbit/s\n", Median(updating) * 8 / 1e9);
  std::printf("geo updates of %zu MiB: %d done, %d failed\n", a.size() >> 20, updates, failed);
  // A ratio of the two medians: 1.00 means updates cost no throughput, 0.90 means a tenth was
  // lost.
  std::printf("relay-during-geo-update/relay throughput ratio: %.2f\n", Median(updating) / Median(plain));
  std::fflush(stdout);
  // Leaves without running destructors or stopping the remaining threads. _Exit does not flush
  // stdio either, hence the fflush before it.
  std::_Exit(0);
}
