// Long-lived connections on every loop while the engine's state changes under them: reloads that swap
// the rules and the proxy table, a selector switched over REST, a proxy provider refreshed, new
// connections dialled meanwhile, and at last the engine stopped. The configuration is applied in this
// process as the control program's set-up applies it (hub::ApplyConfig, then the mixed port), so that
// the loops, the statistics and the process's descriptors can be looked at from inside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/net/relay.h"
#include "common/runtime.h"
#include "component/profile/cachefile/cachefile.h"
#include "config/config.h"
#include "constant/path.h"
#include "hub/executor/executor.h"
#include "hub/hub.h"
#include "listener/auth/client_filter.h"
#include "listener/manager.h"
#include "test/kit/echo_server.h"
#include "test/kit/fds.h"
#include "test/kit/loopback.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace {

using namespace std::chrono_literals;
using common::net::Task;

// Bounds on waits that a loaded machine or ThreadSanitizer stretches; none is a timing assumption.
constexpr auto kPatience = 60s;
constexpr int kSocketTimeoutSeconds = 30;

// Runs `task` on the engine's loops and waits for it.
template <typename T>
T OnEngine(Task<T> task) {
  auto done =
      boost::asio::co_spawn(common::CurrentLoop().get_executor(), std::move(task), boost::asio::use_future);
  if (done.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "an engine task did not end";
    std::abort();  // the task still refers to the test's state
  }
  return done.get();
}

// The dispatcher as the mixed port sees it: records the loop each connection is served on, by the
// client's port, and whether its handler ended on the loop it began on.
class LoopTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr metadata) override {
    const int loop = common::CurrentLoopIndex();
    const uint16_t port = metadata ? metadata->SrcPort : 0;
    {
      std::lock_guard lock(mu_);
      loops_[port] = loop;
      ++live_;
    }
    co_await tunnel::Default().HandleTCPConn(std::move(conn), std::move(metadata));
    std::lock_guard lock(mu_);
    --live_;
    if (common::CurrentLoopIndex() != loop) ++moved_;
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override {
    tunnel::Default().HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  constant::NatTable* NatTable() override { return tunnel::Default().NatTable(); }

  // The loop of the connection from client port `port`, -1 while it has not reached the dispatcher.
  int LoopOf(uint16_t port) const {
    std::lock_guard lock(mu_);
    auto it = loops_.find(port);
    return it == loops_.end() ? -1 : it->second;
  }
  int Live() const {
    std::lock_guard lock(mu_);
    return live_;
  }
  int Moved() const {
    std::lock_guard lock(mu_);
    return moved_;
  }

 private:
  mutable std::mutex mu_;
  std::map<uint16_t, int> loops_;
  int live_ = 0;
  int moved_ = 0;
};

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// How a blocking exchange ended.
enum class Outcome { kOk, kClosed, kHung };

void SetTimeouts(int fd) {
  timeval tv{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Outcome ReadExactly(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Outcome::kHung : Outcome::kClosed;
    }
  }
  return Outcome::kOk;
}

Outcome WriteExactly(int fd, const void* buf, size_t n) {
  const ssize_t w = ::send(fd, buf, n, MSG_NOSIGNAL);
  if (w == static_cast<ssize_t>(n)) return Outcome::kOk;
  return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Outcome::kHung : Outcome::kClosed;
}

// A connection through the mixed port at `mixed` to 127.0.0.1:`port`, by SOCKS5 or HTTP CONNECT,
// blocking with time limits. `fd` is -1 unless the outcome is kOk.
struct Dialled {
  int fd = -1;
  Outcome outcome = Outcome::kClosed;
};

Outcome Socks5Connect(int fd, uint16_t port) {
  const uint8_t hello[] = {5, 1, 0};
  if (auto o = WriteExactly(fd, hello, sizeof hello); o != Outcome::kOk) return o;
  uint8_t choice[2];
  if (auto o = ReadExactly(fd, choice, 2); o != Outcome::kOk) return o;
  if (choice[0] != 5 || choice[1] != 0) return Outcome::kClosed;
  const uint8_t req[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (auto o = WriteExactly(fd, req, sizeof req); o != Outcome::kOk) return o;
  uint8_t head[4];
  if (auto o = ReadExactly(fd, head, 4); o != Outcome::kOk) return o;
  if (head[0] != 5 || head[1] != 0) return Outcome::kClosed;
  size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
  if (head[3] == 3) {
    uint8_t len;
    if (auto o = ReadExactly(fd, &len, 1); o != Outcome::kOk) return o;
    rest = len + 2u;
  }
  if (rest == 0) return Outcome::kClosed;
  uint8_t tail[260];
  return ReadExactly(fd, tail, rest);
}

Outcome HttpConnect(int fd, uint16_t port) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (auto o = WriteExactly(fd, req.data(), req.size()); o != Outcome::kOk) return o;
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char c;
    if (auto o = ReadExactly(fd, &c, 1); o != Outcome::kOk) return o;
    head.push_back(c);
    if (head.size() > 4096) return Outcome::kClosed;
  }
  return head.starts_with("HTTP/1.1 200") ? Outcome::kOk : Outcome::kClosed;
}

Dialled Dial(uint16_t mixed, uint16_t port, bool socks) {
  Dialled d;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return d;
  SetTimeouts(fd);
  const sockaddr_in a = testkit::LoopbackAddr(mixed);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    d.outcome = errno == EINPROGRESS || errno == EAGAIN ? Outcome::kHung : Outcome::kClosed;
    ::close(fd);
    return d;
  }
  d.outcome = socks ? Socks5Connect(fd, port) : HttpConnect(fd, port);
  if (d.outcome == Outcome::kOk) {
    d.fd = fd;
  } else {
    ::close(fd);
  }
  return d;
}

// One short exchange over a fresh connection: the bytes sent come back.
Outcome Exchange(uint16_t mixed, uint16_t port, bool socks, int n) {
  Dialled d = Dial(mixed, port, socks);
  if (d.outcome != Outcome::kOk) return d.outcome;
  const std::string ping = "ping " + std::to_string(n) + " through the engine\n";
  std::string back(ping.size(), '\0');
  Outcome o = WriteExactly(d.fd, ping.data(), ping.size());
  if (o == Outcome::kOk) o = ReadExactly(d.fd, back.data(), back.size());
  if (o == Outcome::kOk && back != ping) o = Outcome::kClosed;
  ::close(d.fd);
  return o;
}

// A REST call with the bearer secret: the status and the body. A connection refused, or closed before
// a status line (the controller restarts on every apply), is tried again; -1 when none answers.
struct Reply {
  int status = -1;
  std::string body;
};

Reply Rest(uint16_t port, const std::string& secret, const std::string& method, const std::string& path,
           const std::string& body = "") {
  const std::string req =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAuthorization: Bearer " + secret +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = testkit::DialLoopback(port);
    if (fd < 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    SetTimeouts(fd);
    std::string got;
    if (WriteExactly(fd, req.data(), req.size()) == Outcome::kOk) {
      char b[4096];
      for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) got.append(b, static_cast<size_t>(n));
    }
    ::close(fd);
    const auto head_end = got.find("\r\n\r\n");
    if (got.starts_with("HTTP/1.1 ") && got.size() >= 12 && head_end != std::string::npos) {
      return {std::atoi(got.substr(9, 3).c_str()), got.substr(head_end + 4)};
    }
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

// The bytes stream `s` sends at `offset`: no short period, so that a lost, repeated or reordered chunk
// shows.
uint8_t PatternByte(size_t s, uint64_t offset) {
  uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(s) << 40);
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> 32);
}

// Keeps every stream relaying: each sends its pattern, at most kWindow bytes ahead of what came back,
// and checks what comes back byte for byte. One thread polls them all.
class Traffic {
 public:
  static constexpr size_t kChunk = 1024;
  static constexpr uint64_t kWindow = 16 * 1024;

  ~Traffic() {
    Stop();
    CloseAll();
  }

  // Before Start; `group` names the streams that ExpectEnds(group) concerns (below 32).
  void Add(int fd, int group) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    streams_.push_back(std::make_unique<Stream>(fd, group));
  }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void CloseAll() {
    for (auto& s : streams_) {
      if (s->fd >= 0) ::close(s->fd);
      s->fd = -1;
    }
  }

  size_t Size() const { return streams_.size(); }
  uint64_t Sent(size_t i) const { return streams_[i]->sent.load(); }
  uint64_t Echoed(size_t i) const { return streams_[i]->echoed.load(); }
  bool Ended(size_t i) const { return streams_[i]->ended.load(); }
  void SetSending(bool on) { sending_ = on; }
  // From now on the end of a stream (of `group`) is what the test waits for, not a fault.
  void ExpectEnds() { ends_expected_ = ~0u; }
  void ExpectEnds(int group) { ends_expected_ |= 1u << group; }
  std::vector<std::string> Faults() const {
    std::lock_guard lock(mu_);
    return faults_;
  }

 private:
  struct Stream {
    Stream(int f, int g) : fd(f), group(g) {}
    int fd;
    const int group;
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> echoed{0};
    std::atomic<bool> ended{false};
  };

  void Fault(size_t i, const std::string& what) {
    std::lock_guard lock(mu_);
    faults_.push_back("stream " + std::to_string(i) + ": " + what);
  }

  void End(size_t i, const std::string& how) {
    Stream& s = *streams_[i];
    s.ended = true;
    if ((ends_expected_.load() & (1u << s.group)) == 0) {
      Fault(i, how + " after " + std::to_string(s.echoed.load()) + " bytes came back, while it should relay");
    }
  }

  void Receive(size_t i) {
    Stream& s = *streams_[i];
    uint8_t buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      if (n > 0) {
        uint64_t at = s.echoed.load();
        for (ssize_t k = 0; k < n; ++k, ++at) {
          if (at >= s.sent.load() || buf[k] != PatternByte(i, at)) {
            Fault(i, "wrong byte at offset " + std::to_string(at));
            s.ended = true;
            return;
          }
        }
        s.echoed = at;
        continue;
      }
      if (n == 0) End(i, "ended");
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        End(i, std::string("failed (") + std::strerror(errno) + ")");
      }
      return;
    }
  }

  void Send(size_t i) {
    Stream& s = *streams_[i];
    const uint64_t sent = s.sent.load();
    if (sent - s.echoed.load() >= kWindow) return;
    uint8_t buf[kChunk];
    for (size_t k = 0; k < kChunk; ++k) buf[k] = PatternByte(i, sent + k);
    const ssize_t n = ::send(s.fd, buf, kChunk, MSG_NOSIGNAL);
    if (n > 0) {
      s.sent = sent + static_cast<uint64_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      End(i, std::string("refused a write (") + std::strerror(errno) + ")");
    }
  }

  void Run() {
    std::vector<pollfd> polled;
    std::vector<size_t> index;
    auto last_send = std::chrono::steady_clock::now();
    while (!stop_) {
      polled.clear();
      index.clear();
      for (size_t i = 0; i < streams_.size(); ++i) {
        if (streams_[i]->ended) continue;
        polled.push_back({streams_[i]->fd, POLLIN, 0});
        index.push_back(i);
      }
      ::poll(polled.data(), polled.size(), 2);
      for (size_t k = 0; k < polled.size(); ++k) {
        if (polled[k].revents != 0) Receive(index[k]);
      }
      // Paced to a chunk per stream and millisecond, so that the relays are busy, not flooded.
      const auto now = std::chrono::steady_clock::now();
      if (!sending_ || now - last_send < 1ms) continue;
      last_send = now;
      for (size_t i = 0; i < streams_.size(); ++i) {
        if (!streams_[i]->ended) Send(i);
      }
    }
  }

  std::vector<std::unique_ptr<Stream>> streams_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> sending_{true};
  std::atomic<uint32_t> ends_expected_{0};
  mutable std::mutex mu_;
  std::vector<std::string> faults_;
  std::thread thread_;
};

// The routes of the test: one echo server per road, the road chosen by the destination port.
enum Road { kDirect, kSelector, kProvider, kRoads };
const char* const kRoadNames[] = {"DIRECT", "selector sel", "provider group pg"};

struct Plan {
  uint16_t mixed = testkit::FreeLoopbackPort();
  uint16_t api = testkit::FreeLoopbackPort();
  uint16_t socks_a = testkit::FreeLoopbackPort();
  uint16_t socks_b = testkit::FreeLoopbackPort();
  std::string secret = "race-secret";
  uint16_t echo[kRoads] = {};

  // Two configurations with the same roads but other rules and another proxy table, so that every
  // apply replaces both.
  std::string Yaml(bool second) const {
    const auto p = [](uint16_t port) { return std::to_string(port); };
    std::string y = "mixed-port: " + p(mixed) + "\nbind-address: 127.0.0.1\nlog-level: error\n" +
                    "external-controller: 127.0.0.1:" + p(api) + "\nsecret: " + secret + "\nproxies:\n" +
                    "  - {name: sa, type: socks5, server: 127.0.0.1, port: " + p(socks_a) + "}\n" +
                    "  - {name: sb, type: socks5, server: 127.0.0.1, port: " + p(socks_b) + "}\n";
    if (second) y += "  - {name: spare, type: socks5, server: 127.0.0.1, port: " + p(socks_b) + "}\n";
    y += "proxy-providers:\n  pp: {type: file, path: ./pp.yaml}\nproxy-groups:\n";
    y += second ? "  - {name: sel, type: select, proxies: [sb, spare, sa]}\n"
                : "  - {name: sel, type: select, proxies: [sa, sb]}\n";
    y += "  - {name: pg, type: select, use: [pp]}\nrules:\n";
    if (second) y += "  - DOMAIN-SUFFIX,never.test,REJECT\n  - DST-PORT,1,spare\n";
    y += "  - DST-PORT," + p(echo[kDirect]) + ",DIRECT\n  - DST-PORT," + p(echo[kSelector]) +
         ",sel\n  - DST-PORT," + p(echo[kProvider]) + ",pg\n  - MATCH,REJECT\n";
    return y;
  }
  // The provider's file: one member, `pa` through the first SOCKS server or `pb` through the second.
  std::string ProviderYaml(bool second) const {
    std::string y = "proxies:\n  - {name: ";
    y += second ? "pb" : "pa";
    y += ", type: socks5, server: 127.0.0.1, port: ";
    y += std::to_string(second ? socks_b : socks_a);
    y += "}\n";
    return y;
  }
};

// The set-up action of the control program: the configuration, then the mixed port it names.
void Apply(const std::string& yaml, constant::Tunnel& inbound) {
  auto parsed = config::Parse(yaml);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  std::shared_ptr<const config::Config> cfg = *parsed;
  OnEngine(hub::ApplyConfig(cfg));
  const config::General& g = cfg->General;
  listener::Manager& m = listener::DefaultManager();
  m.SetAllowLan(g.AllowLan);
  m.SetBindAddress(g.BindAddress);
  listener::auth::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
  listener::auth::SetAllowedIPs(g.LanAllowedIPs);
  listener::auth::SetDisAllowedIPs(g.LanDisAllowedIPs);
  OnEngine(m.ReCreateMixed(static_cast<int>(g.MixedPort), inbound));
}

// Writes the provider's file in one step, so that a load never reads half of it.
void WriteProvider(const testkit::TempDir& home, const std::string& content) {
  home.Write("pp.yaml.new", content);
  std::filesystem::rename(home.Path() / "pp.yaml.new", home.Path() / "pp.yaml");
}

// The chains of the tracked connection from client port `port`; empty while it is not tracked.
std::vector<std::string> ChainsOf(uint16_t port) {
  std::vector<std::string> chains;
  tunnel::statistic::DefaultManager().Range([&](const tunnel::statistic::TrackerPtr& t) {
    const auto& md = t->Info().Metadata;
    if (!md || md->SrcPort != port) return true;
    for (const auto& c : t->Chains()) chains.push_back(c);
    return false;
  });
  return chains;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Providers' initial loads, by name, as the applier reports them.
class Loads {
 public:
  void Count(const std::string& name) {
    std::lock_guard lock(mu_);
    ++loaded_[name];
  }
  int Of(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = loaded_.find(name);
    return it == loaded_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> loaded_;
};

// The descriptors of the empty pipes that the relays keep on each loop for the next splice: the
// loop's, not any connection's.
size_t PooledPipeDescriptors() {
  size_t pipes = 0;
  for (unsigned k = 0; k < common::LoopCount(); ++k) {
    std::promise<size_t> idle;
    auto counted = idle.get_future();
    common::PostTo(k, [&idle] { idle.set_value(common::net::IdlePipes()); });
    if (counted.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "loop " << k << " does not run";
      std::abort();
    }
    pipes += counted.get();
  }
  return 2 * pipes;
}

std::string Describe(const std::map<int, std::string>& fds) {
  std::string out;
  for (const auto& [fd, target] : fds) out += " " + std::to_string(fd) + "->" + target;
  return out;
}

TEST(RuntimeRace, ConnectionsOnEveryLoopSurviveReloadsSwitchesAndRefreshesAndEndAtTheStop) {
  Plan plan;
  testkit::TempDir home("korvex-races");
  testkit::EchoServer echo[kRoads];
  for (int r = 0; r < kRoads; ++r) plan.echo[r] = echo[r].Port();
  testkit::Peer socks_a({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(plan.socks_a)},
                        home.Path() / "socks-a.log");
  testkit::Peer socks_b({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(plan.socks_b)},
                        home.Path() / "socks-b.log");
  ASSERT_TRUE(testkit::WaitListening(plan.socks_a) && testkit::WaitListening(plan.socks_b));
  constant::Path().SetHomeDir(home.Path().string());
  WriteProvider(home, plan.ProviderYaml(false));

  // What the process holds for its whole life, opened before the count is taken: the loops with their
  // reactors, and the cache file.
  const unsigned loops = common::LoopCount();
  (void)common::Loop(0);
  (void)component::profile::cachefile::DefaultCacheFile();
  const auto fds_before = testkit::OpenDescriptors();
  ASSERT_FALSE(fds_before.empty());

  static LoopTunnel* inbound = new LoopTunnel();  // the mixed port's tasks may outlive the test
  auto loads = std::make_shared<Loads>();
  hub::executor::SetProviderLoadedHook([loads](const std::string& name) { loads->Count(name); });
  struct Unhook {
    ~Unhook() { hub::executor::SetProviderLoadedHook(nullptr); }
  } unhook;
  std::atomic<int> applies{2};  // this one and the last before the final look
  Apply(plan.Yaml(false), *inbound);
  ASSERT_TRUE(testkit::WaitListening(plan.mixed) && testkit::WaitListening(plan.api));

  // Long-lived connections over all three roads and both faces of the mixed port, until every loop
  // serves at least two of them.
  Traffic traffic;
  std::vector<int> per_loop(loops, 0);
  std::vector<Road> road_of;
  auto spread = [&] { return *std::min_element(per_loop.begin(), per_loop.end()); };
  while (traffic.Size() < 4 * loops || (spread() < 2 && traffic.Size() < 32 * loops)) {
    const size_t i = traffic.Size();
    const Road road = static_cast<Road>(i % kRoads);
    Dialled d = Dial(plan.mixed, plan.echo[road], (i / kRoads) % 2 == 0);
    ASSERT_EQ(d.outcome, Outcome::kOk) << "connection " << i << " over " << kRoadNames[road];
    const uint16_t port = LocalPort(d.fd);
    traffic.Add(d.fd, road);
    road_of.push_back(road);
    ASSERT_TRUE(testkit::Eventually([&] { return inbound->LoopOf(port) >= 0; }, kPatience));
    ++per_loop[inbound->LoopOf(port)];
  }
  std::string counts;
  for (unsigned k = 0; k < loops; ++k) counts += " " + std::to_string(per_loop[k]);
  ASSERT_GE(spread(), 2) << traffic.Size() << " connections over " << loops << " loops:" << counts;
  std::printf("%zu connections over %u loops:%s\n", traffic.Size(), loops, counts.c_str());
  traffic.Start();
  // Whether every stream over a road in `roads` has echoed `more` bytes beyond `marks`.
  auto all_beyond = [&](const std::vector<uint64_t>& marks, uint64_t more, const std::set<Road>& roads) {
    for (size_t i = 0; i < traffic.Size(); ++i) {
      if (roads.contains(road_of[i]) && traffic.Echoed(i) < marks[i] + more) return false;
    }
    return true;
  };
  auto marks = [&] {
    std::vector<uint64_t> m;
    for (size_t i = 0; i < traffic.Size(); ++i) m.push_back(traffic.Echoed(i));
    return m;
  };
  const std::set<Road> every_road = {kDirect, kSelector, kProvider};
  ASSERT_TRUE(testkit::Eventually(
      [&] { return all_beyond(std::vector<uint64_t>(traffic.Size()), 32 * 1024, every_road); }, kPatience))
      << "the connections do not relay";

  // The writers at once, each a thread: REST switches of the selector, provider refreshes and, when
  // `reload`, reloads; and new connections over every road meanwhile, counted by how they ended.
  struct Fresh {
    std::atomic<int> ok{0}, refused{0}, hung{0};
  };
  auto change = [&](bool reload, Fresh& fresh) {
    constexpr int kReloads = 16, kSwitches = 32, kRefreshes = 16;
    std::atomic<bool> changing{true};
    std::mutex failures_mu;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) {
      std::lock_guard lock(failures_mu);
      failures.push_back(std::move(what));
    };
    std::vector<std::thread> writers;
    if (reload) {
      writers.emplace_back([&] {
        for (int n = 1; n <= kReloads; ++n) {
          Apply(plan.Yaml(n % 2 == 1), *inbound);
          ++applies;
          // Room for new connections between applies, which hold the dispatcher suspended.
          std::this_thread::sleep_for(5ms);
        }
      });
    }
    writers.emplace_back([&] {
      for (int n = 0; n < kSwitches; ++n) {
        const std::string name = n % 2 == 0 ? "sb" : "sa";
        const Reply r = Rest(plan.api, plan.secret, "PUT", "/proxies/sel", "{\"name\":\"" + name + "\"}");
        if (r.status != 204)
          fail("PUT /proxies/sel " + name + ": " + std::to_string(r.status) + " " + r.body);
      }
    });
    writers.emplace_back([&] {
      for (int n = 1; n <= kRefreshes; ++n) {
        WriteProvider(home, plan.ProviderYaml(n % 2 == 1));
        const Reply r = Rest(plan.api, plan.secret, "PUT", "/providers/proxies/pp");
        if (r.status != 204) fail("PUT /providers/proxies/pp: " + std::to_string(r.status) + " " + r.body);
      }
    });
    std::thread dials([&] {
      for (int n = 0; changing; ++n) {
        switch (Exchange(plan.mixed, plan.echo[n % kRoads], n % 2 == 0, n)) {
          case Outcome::kOk:
            ++fresh.ok;
            break;
          case Outcome::kClosed:
            ++fresh.refused;
            std::this_thread::sleep_for(1ms);  // no busy loop against a suspended dispatcher
            break;
          case Outcome::kHung:
            ++fresh.hung;
            break;
        }
      }
    });
    for (auto& w : writers) w.join();
    changing = false;
    dials.join();
    for (const auto& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(fresh.hung, 0) << "new connections that neither answered nor ended";
    std::printf("new connections while %s: %d served, %d refused\n",
                reload ? "reloading, switching and refreshing" : "switching and refreshing", fresh.ok.load(),
                fresh.refused.load());
  };

  // Switches and refreshes alone: every connection keeps its road and relays on, and every new one
  // is served.
  {
    const auto before = marks();
    Fresh fresh;
    change(false, fresh);
    EXPECT_EQ(fresh.refused, 0);
    EXPECT_TRUE(testkit::Eventually([&] { return all_beyond(before, 64 * 1024, every_road); }, kPatience))
        << "a connection stopped relaying";
    for (const auto& f : traffic.Faults()) ADD_FAILURE() << f;
  }

  // With reloads: a reload's provider closes the connections through the provider it replaces, and
  // those must end; the others relay on. New connections may be refused while an apply holds the
  // dispatcher suspended, but some are served.
  traffic.ExpectEnds(kProvider);
  {
    const auto before = marks();
    Fresh fresh;
    change(true, fresh);
    EXPECT_GT(fresh.ok, 0);
    EXPECT_TRUE(testkit::Eventually(
        [&] {
          for (size_t i = 0; i < traffic.Size(); ++i) {
            if (road_of[i] == kProvider && !traffic.Ended(i)) return false;
          }
          return true;
        },
        kPatience))
        << "a connection through the replaced provider outlived the reload";
    EXPECT_TRUE(testkit::Eventually(
        [&] {
          return all_beyond(before, 64 * 1024, {kDirect, kSelector});
        },
        kPatience))
        << "a connection stopped relaying";
    for (const auto& f : traffic.Faults()) ADD_FAILURE() << f;
  }

  // The changes took effect for new connections: the last choice of the selector, the provider's
  // current member. Once every apply's provider has loaded, none will close the connection looked at.
  Apply(plan.Yaml(false), *inbound);
  EXPECT_TRUE(testkit::Eventually([&] { return loads->Of("pp") >= applies; }, kPatience))
      << loads->Of("pp") << " loads of the provider after " << applies << " applies";
  WriteProvider(home, plan.ProviderYaml(true));
  EXPECT_EQ(Rest(plan.api, plan.secret, "PUT", "/providers/proxies/pp").status, 204);
  EXPECT_EQ(Rest(plan.api, plan.secret, "PUT", "/proxies/sel", "{\"name\":\"sb\"}").status, 204);
  struct Expected {
    Road road;
    const char* member;
    const char* group;
  };
  for (const auto& [road, member, group] :
       {Expected{kSelector, "sb", "sel"}, Expected{kProvider, "pb", "pg"}}) {
    Dialled d = Dial(plan.mixed, plan.echo[road], true);
    ASSERT_EQ(d.outcome, Outcome::kOk) << kRoadNames[road];
    const uint16_t port = LocalPort(d.fd);
    std::vector<std::string> chains;
    EXPECT_TRUE(testkit::Eventually(
        [&] {
          chains = ChainsOf(port);
          return !chains.empty();
        },
        kPatience));
    EXPECT_TRUE(Has(chains, member) && Has(chains, group))
        << kRoadNames[road] << ": " << ::testing::PrintToString(chains);
    ::close(d.fd);
  }

  // Nothing was lost: once the senders pause, every byte sent has come back.
  traffic.SetSending(false);
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        for (size_t i = 0; i < traffic.Size(); ++i) {
          if (traffic.Echoed(i) != traffic.Sent(i) && !traffic.Ended(i)) return false;
        }
        return true;
      },
      kPatience));
  for (size_t i = 0; i < traffic.Size(); ++i) {
    if (road_of[i] != kProvider) {
      EXPECT_EQ(traffic.Echoed(i), traffic.Sent(i)) << "stream " << i << " over " << kRoadNames[road_of[i]];
    }
  }
  for (const auto& f : traffic.Faults()) ADD_FAILURE() << f;

  // The stop, as the control program's: the listeners closed and the engine shut down, every
  // connection closed, the configuration emptied (which closes the controller).
  traffic.ExpectEnds();
  OnEngine(listener::DefaultManager().StopListener());
  OnEngine(hub::executor::Shutdown());
  EXPECT_EQ(Rest(plan.api, plan.secret, "DELETE", "/connections").status, 204);
  Apply("log-level: error\n", *inbound);
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        for (size_t i = 0; i < traffic.Size(); ++i) {
          if (!traffic.Ended(i)) return false;
        }
        return true;
      },
      kPatience))
      << "a client connection outlived the stop";
  EXPECT_TRUE(testkit::Eventually([&] { return inbound->Live() == 0; }, kPatience))
      << inbound->Live() << " connections still served";
  EXPECT_EQ(inbound->Moved(), 0) << "connections whose handler ended on another loop";
  EXPECT_TRUE(testkit::Eventually(
      [] { return tunnel::statistic::DefaultManager().Snapshot().Connections.empty(); }, kPatience))
      << tunnel::statistic::DefaultManager().Snapshot().ToJSON().dump();
  traffic.Stop();
  traffic.CloseAll();
  std::map<int, std::string> fds_after;
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        fds_after = testkit::OpenDescriptors();
        return fds_after.size() == fds_before.size() + PooledPipeDescriptors();
      },
      kPatience))
      << "before:" << Describe(fds_before) << "\nafter:" << Describe(fds_after);
}

}  // namespace
