// The local DNS server end to end: the engine's listen functions, the handler chain and the real
// resolver, dnsmasq (or the scripted upstream) behind it, kdig in front; fake-IP addresses followed
// through the dispatcher to a local HTTP server, and the pool kept across a restart in the cache file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "adapter/adapter.h"
#include "adapter/outbound/direct.h"
#include "common/runtime.h"
#include "component/fakeip/pool.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resolver/relay.h"
#include "component/resolver/resolver.h"
#include "dns/dns_testutil.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "dns/service.h"
#include "listener/serve/listen_config.h"
#include "test/kit/clock.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/fake_matchers.h"
#include "test/kit/log_capture.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

namespace ld = lib::dns;
using common::Result;
using testkit::PrefixMatcher;

// What a shell command prints.
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// kdig's output for one question to the local server: the answer lines ("name ttl IN type data")
// or, with `short_form`, the data alone.
std::string Kdig(uint16_t port, bool tcp, const std::string& name, const std::string& type,
                 const std::string& extra = "", bool short_form = false) {
  std::string cmd =
      fmt::format("kdig @127.0.0.1 -p {} {} {} +timeout=2 +retry=0 {} {} {} 2>/dev/null", port,
                  tcp ? "+tcp" : "+notcp", short_form ? "+short" : "+noall +answer", extra, name, type);
  std::string out = Output(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// "same.test. 60 IN A 192.0.2.1" with single spaces.
std::string Squeeze(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

dns::NameServer Udp(const std::string& addr, dns::Params params = {}) {
  return dns::NameServer{"", addr, nullptr, "", std::move(params), false};
}
std::string Loopback(uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
    // The engine's inbound listen functions, as the configuration layer installs them.
    dns::SetListenFuncs({listener::serve::ListenContext, listener::serve::ListenPacketContext,
                         listener::serve::ListenPacketPerLoop});
  }
  void TearDown() override { Stop(); }
  // The server stops and nothing process-wide keeps the chain (nor the fake-IP pool in it).
  static void Stop() {
    dns::ReCreateServer("", nullptr);
    component::resolver::DefaultService.store(nullptr);
    component::resolver::DefaultEnhancer.store(nullptr);
    component::resolver::DefaultResolver.store(nullptr);
    component::resolver::DirectHostResolver.store(nullptr);
  }
  // As the configuration applier does: resolver, enhancer and service go process-wide, then to the
  // server. Returns the port once kdig gets an answer for `probe`.
  uint16_t Apply(std::shared_ptr<dns::Resolvers> r, dns::ResolverEnhancerPtr e, const std::string& probe) {
    auto service = dns::NewService(r, e);
    component::resolver::DefaultResolver.store(r);
    component::resolver::DirectHostResolver.store(r);
    component::resolver::DefaultEnhancer.store(e);
    component::resolver::DefaultService.store(service);
    // Another process's socket can take the port between its pick and the server's bind (test peers
    // bind ports of their own choosing): the server is then started again on another port, and who
    // holds the port is shown.
    uint16_t port = 0;
    bool answered = false;
    for (int attempt = 0; attempt < 8 && !answered; ++attempt) {
      testkit::LogCapture log;
      port = testkit::FreeLoopbackPort();
      dns::ReCreateServer(Loopback(port), service);
      if (!UdpStarted(log)) {
        std::printf("port %u is held elsewhere:\n%s\n", port,
                    Output(fmt::format("ss -uanp 'sport = :{}' 2>&1", port)).c_str());
        continue;
      }
      for (int i = 0; i < 10 && !answered; ++i) {
        answered = Kdig(port, false, probe, "A", "+noall +header").find("status:") != std::string::npos;
      }
    }
    EXPECT_TRUE(answered) << "the local server did not answer";
    return port;
  }
  // Whether the server's UDP socket came up, from its log line.
  static bool UdpStarted(testkit::LogCapture& log) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      for (const std::string& line : log.Lines()) {
        if (line.starts_with("DNS server(UDP) listening at:")) return true;
        if (line.starts_with("Start DNS server(UDP) error:")) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static dns::ResolverEnhancerPtr Normal() {
    return dns::NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  }
};

TEST_F(LocalServerTest, AnswersThroughTheResolverOverUDPAndTCP) {
  testkit::Dnsmasq main("192.0.2.1 same.test\n10.0.0.1 filtered.test\n192.0.2.1 x.policy.test\n",
                        {"--local-ttl=60"});
  testkit::Dnsmasq other("192.0.2.2 same.test\n192.0.2.2 filtered.test\n192.0.2.2 x.policy.test\n",
                         {"--local-ttl=60"});
  ASSERT_TRUE(main.WaitReady() && other.WaitReady());
  testkit::ManualSystemClock clock;
  dns::Config c;
  c.Main = {Udp(Loopback(main.Port()))};
  c.Fallback = {Udp(Loopback(other.Port()))};
  c.FallbackIPFilter = {std::make_shared<PrefixMatcher>("10.0.0.0/8")};
  c.Policy = {dns::Policy{"+.policy.test", nullptr, {Udp(Loopback(other.Port()))}}};
  c.Now = clock.Fn();
  uint16_t port = Apply(dns::NewResolver(c), Normal(), "probe.test");

  // The cached answer counts down as kdig sees it, on either transport.
  EXPECT_EQ(Squeeze(Kdig(port, false, "same.test", "A")), "same.test. 60 IN A 192.0.2.1");
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(Squeeze(Kdig(port, true, "same.test", "A")), "same.test. 50 IN A 192.0.2.1");
  clock.Advance(std::chrono::seconds(15));
  EXPECT_EQ(Squeeze(Kdig(port, false, "same.test", "A")), "same.test. 35 IN A 192.0.2.1");

  struct Case {
    const char* name;
    bool tcp;
    const char* want;
  };
  for (const Case& k : {Case{"x.policy.test", false, "192.0.2.2"},    // policy server
                        Case{"x.policy.test", true, "192.0.2.2"},     //
                        Case{"filtered.test", false, "192.0.2.2"},    // main answer flagged: fallback
                        Case{"filtered.test", true, "192.0.2.2"}}) {  //
    EXPECT_EQ(Kdig(port, k.tcp, k.name, "A", "", true), k.want) << k.name << (k.tcp ? " tcp" : " udp");
  }
  // The resolver's ipv6 is off: AAAA gets NOERROR with no records.
  EXPECT_EQ(Kdig(port, false, "same.test", "AAAA", "", true), "");
  std::string status = Kdig(port, false, "same.test", "AAAA", "+noall +header");
  EXPECT_NE(status.find("NOERROR"), std::string::npos) << status;
}

TEST_F(LocalServerTest, ClientSubnet) {
  if (!dns::testutil::ScriptedUpstream::Available()) GTEST_SKIP() << "python3-dnslib missing";
  dns::testutil::ScriptedUpstream up;
  ASSERT_TRUE(up.Started());
  struct Case {
    dns::Params params;
    const char* client;  // kdig's own subnet option, "" for none
    const char* want;    // what the upstream received
  };
  const Case cases[] = {
      {{}, "", "\"none\""},
      {{}, "+subnet=203.0.113.7/24", "\"203.0.113.0/24\""},  // the client's option passes
      {{{"ecs", "198.51.100.0/24"}}, "", "\"198.51.100.0/24\""},
      {{{"ecs", "198.51.100.0/24"}}, "+subnet=203.0.113.0/24", "\"203.0.113.0/24\""},  // kept
      {{{"ecs", "198.51.100.0/24"}, {"ecs-override", "true"}},
       "+subnet=203.0.113.0/24",
       "\"198.51.100.0/24\""},
      {{{"ecs", "2001:db8:1::/48"}}, "", "\"2001:db8:1::/48\""},
  };
  int i = 0;
  for (const Case& k : cases) {
    dns::Config c;
    c.Main = {Udp(up.Addr(), k.params)};
    uint16_t port = Apply(dns::NewResolver(c), Normal(), "probe.test");
    std::string name = fmt::format("ecs{}.test", i++);  // a name of its own: the cache ignores subnets
    for (bool tcp : {false, true}) {
      EXPECT_EQ(Kdig(port, tcp, name, "TXT", k.client, true), k.want) << name << " " << k.client;
    }
  }
}

// One query's wire answer over UDP or TCP (length-prefixed) from a loopback port; empty on failure.
std::vector<uint8_t> Ask(uint16_t port, bool tcp, const std::vector<uint8_t>& query) {
  int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return {};
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<uint8_t> out(70000);
  ssize_t got = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    if (!tcp) {
      if (::send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size()))
        got = ::recv(fd, out.data(), out.size(), 0);
    } else {
      std::vector<uint8_t> framed{static_cast<uint8_t>(query.size() >> 8),
                                  static_cast<uint8_t>(query.size())};
      framed.insert(framed.end(), query.begin(), query.end());
      size_t have = 0, want = 2;
      if (::send(fd, framed.data(), framed.size(), 0) == static_cast<ssize_t>(framed.size())) {
        while (have < want) {
          ssize_t n = ::recv(fd, out.data() + have, want - have, 0);
          if (n <= 0) break;
          have += static_cast<size_t>(n);
          if (have == 2 && want == 2) want = 2 + (size_t{out[0]} << 8 | out[1]);
        }
        if (have == want && want > 2) {
          out.erase(out.begin(), out.begin() + 2);
          got = static_cast<ssize_t>(want - 2);
        }
      }
    }
  }
  ::close(fd);
  if (got <= 0) return {};
  out.resize(static_cast<size_t>(got));
  return out;
}

// A cached answer over UDP is the one the whole handler chain gives (TCP takes the chain every time),
// whatever the query's id, flags, letter case or EDNS record; it ages with the cache and is cut to the
// datagram limit with TC set; the addresses it carries are recorded as the chain records them.
TEST_F(LocalServerTest, CachedAnswersOverUDPAreTheChainsAnswers) {
  std::string hosts = "192.0.2.1 same.test\n";
  for (int i = 0; i < 160; ++i) hosts += fmt::format("198.51.{}.{} big.test\n", i / 100, i % 100 + 1);
  testkit::Dnsmasq up(hosts, {"--local-ttl=60"});
  ASSERT_TRUE(up.WaitReady());
  testkit::ManualSystemClock clock;
  dns::Config c;
  c.Main = {Udp(Loopback(up.Port()))};
  c.Now = clock.Fn();
  // Hosts and the mapping in the chain, as in redir-host mode with hosts on.
  auto e = dns::NewEnhancer(false, constant::DNSMode::RedirHost, nullptr, nullptr, nullptr, 1, true);
  auto mapping = e->MappingCache();
  ASSERT_TRUE(mapping);
  uint16_t port = Apply(dns::NewResolver(c), e, "probe.test");

  struct Case {
    const char* name;
    uint16_t type;
    uint16_t id;
    bool rd, cd;
    bool edns;  // an OPT record with a client subnet
  };
  const Case cases[] = {
      {"same.test.", ld::TypeA, 0x0102, true, false, false},
      {"same.test.", ld::TypeA, 0xfedc, false, true, false},  // the second ask of a name: a hit at once
      {"SaMe.TEST.", ld::TypeA, 0x7777, true, false, false},  // a name of its own, case kept
      {"same.test.", ld::TypeA, 0x0001, true, true, true},
      {"same.test.", ld::TypeTXT, 0x4242, true, false, false},  // an empty answer is cached too
      {"big.test.", ld::TypeA, 0x0bad, true, false, true},
  };
  for (const Case& k : cases) {
    ld::Msg q;
    q.SetQuestion(k.name, k.type);
    q.id = k.id;
    q.recursion_desired = k.rd;
    q.checking_disabled = k.cd;
    if (k.edns) {
      ld::RR opt = ld::NewOPT(1232);
      std::get<ld::OPT>(opt.data).options.push_back({ld::EDNS0Subnet, {0, 1, 24, 0, 203, 0, 113}});
      q.extra.push_back(std::move(opt));
    }
    auto wire = q.Pack();
    ASSERT_TRUE(wire.has_value());
    ASSERT_FALSE(Ask(port, false, *wire).empty()) << k.name;  // fills the cache
    clock.Advance(std::chrono::seconds(10));
    mapping->Clear();
    auto udp = Ask(port, false, *wire);
    auto tcp = Ask(port, true, *wire);
    auto u = ld::Msg::Unpack(udp);
    auto t = ld::Msg::Unpack(tcp);
    ASSERT_TRUE(u.has_value() && t.has_value()) << k.name;
    EXPECT_EQ(u->id, k.id);
    EXPECT_EQ(u->recursion_desired, k.rd);
    EXPECT_EQ(u->checking_disabled, k.cd);
    ASSERT_EQ(u->question.size(), 1u);
    EXPECT_EQ(u->question[0].name, k.name);
    if (std::string_view(k.name) == "big.test.") {
      EXPECT_TRUE(u->truncated);
      EXPECT_LE(udp.size(), component::resolver::DnsPacketSizeLimit);
      EXPECT_FALSE(t->truncated);
      EXPECT_EQ(t->answer.size(), 160u);
      ASSERT_LT(u->answer.size(), t->answer.size());
      for (size_t i = 0; i < u->answer.size(); ++i) EXPECT_EQ(u->answer[i], t->answer[i]);
    } else {
      EXPECT_EQ(udp, tcp) << k.name;
    }
    for (const auto& rr : u->answer) EXPECT_EQ(rr.ttl, 50u) << k.name;
    // Every ask above ages the same entry: the clock moved 10 s since it was filled.
    clock.Advance(-std::chrono::seconds(10));
    if (k.type == ld::TypeA && std::string_view(k.name) == "same.test.") {
      EXPECT_EQ(e->FindHostByIP(*common::IP::Parse("192.0.2.1")).first, "same.test") << k.name;
    }
  }
}

// A fake-IP pool of its own on a cache file.
struct FakeIPState {
  explicit FakeIPState(const std::filesystem::path& file)
      : cache(component::profile::cachefile::CacheFile::Open(file.string())) {
    auto p = component::fakeip::Pool::NewOnCacheFile(*common::Prefix::Parse("198.18.0.0/16"), 1000, *cache);
    EXPECT_TRUE(p.has_value());
    if (p) pool = *p;
  }
  // The pool refers to the cache file: the last holder of the pool lets go before the file closes.
  ~FakeIPState() {
    if (!pool) return;
    pool->StoreState();
    EXPECT_TRUE(testkit::Eventually([&] { return pool.use_count() == 1; })) << "the pool is still held";
    pool.reset();
  }
  std::unique_ptr<component::profile::cachefile::CacheFile> cache;
  component::fakeip::PoolPtr pool;
};

TEST_F(LocalServerTest, FakeIPReachesTheServerByNameAndSurvivesARestart) {
  testkit::TempDir dir("korvex-fakeip");
  dir.Write("page", "served by name\n");
  // The server binds a port of its own choosing and reports it: a free port picked beforehand could be
  // taken by a parallel test before the interpreter gets to bind it.
  const auto web_log = dir.Path() / "web.log";
  testkit::Peer web(
      {"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.Path().string(), "0"},
      web_log);
  ASSERT_TRUE(web.Started());
  uint16_t web_port = 0;
  testkit::Eventually([&] {
    const std::string log = testkit::ReadFile(web_log);
    if (auto at = log.find(" port "); at != std::string::npos) {
      web_port = static_cast<uint16_t>(std::atoi(log.c_str() + at + 6));
    }
    return web_port != 0;
  });
  ASSERT_NE(web_port, 0) << testkit::ReadFile(web_log);
  ASSERT_TRUE(testkit::WaitListening(web_port)) << testkit::ReadFile(web_log);
  testkit::Dnsmasq upstream("127.0.0.1 web.test\n", {"--local-ttl=60"});
  ASSERT_TRUE(upstream.WaitReady());
  dns::Config c;
  c.Main = {Udp(Loopback(upstream.Port()))};
  auto resolver = dns::NewResolver(c);

  std::string web_ip, other_ip, probe_ip;
  {
    FakeIPState state(dir.Path() / "cache.db");
    ASSERT_TRUE(state.pool);
    auto e = dns::NewEnhancer(false, constant::DNSMode::FakeIP, state.pool, nullptr, nullptr, 1, false);
    uint16_t port = Apply(resolver, e, "probe.test");
    web_ip = Kdig(port, false, "web.test", "A", "", true);
    ASSERT_TRUE(common::Prefix::Parse("198.18.0.0/16")->Contains(*common::IP::Parse(web_ip))) << web_ip;
    EXPECT_EQ(Kdig(port, true, "web.test", "A", "", true), web_ip);
    other_ip = Kdig(port, false, "other.test", "A", "", true);
    EXPECT_NE(other_ip, web_ip);
    probe_ip = Kdig(port, false, "probe.test", "A", "", true);

    // The dispatcher turns the fake address back into the name; the direct outbound resolves it.
    auto* tunnel = new tunnel::Tunnel();  // its tasks may outlive the test
    tunnel->SetStatus(tunnel::TunnelStatus::Running);
    auto direct = adapter::NewProxy(adapter::outbound::NewDirect());
    tunnel::testutil::RunTask(tunnel->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {}));
    auto seen = std::make_shared<std::string>();
    auto mu = std::make_shared<std::mutex>();
    constant::RuleList rules = {std::make_shared<tunnel::testutil::FuncRule>(
        [seen, mu](constant::Metadata& m, const constant::RuleMatchHelper&) {
          std::lock_guard lock(*mu);
          *seen = m.Host;
          return true;
        },
        "DIRECT")};
    tunnel::testutil::RunTask(
        tunnel->UpdateRules(std::move(rules), std::make_shared<const constant::SubRuleTable>(), {}));
    const common::AddrPort dst(*common::IP::Parse(web_ip), web_port);
    tunnel::testutil::TestListener listener(*tunnel, [dst](const common::net::Conn& conn) {
      return tunnel::testutil::FixedDestination(conn, dst);
    });
    std::string out = (dir.Path() / "got").string();
    std::string cmd =
        fmt::format("curl -s --noproxy '*' -m 10 -o {} http://127.0.0.1:{}/page", out, listener.Port());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(testkit::ReadFile(out), "served by name\n");
    std::lock_guard lock(*mu);
    EXPECT_EQ(*seen, "web.test");
    Stop();
  }

  // A restart on the same cache file: the names keep their addresses and a new name gets a new one.
  FakeIPState state(dir.Path() / "cache.db");
  ASSERT_TRUE(state.pool);
  auto e = dns::NewEnhancer(false, constant::DNSMode::FakeIP, state.pool, nullptr, nullptr, 1, false);
  // Asked in another order than before, so that a pool starting afresh would give other addresses.
  uint16_t port = Apply(resolver, e, "other.test");
  EXPECT_EQ(Kdig(port, true, "other.test", "A", "", true), other_ip);
  EXPECT_EQ(Kdig(port, false, "web.test", "A", "", true), web_ip);
  std::string fresh = Kdig(port, false, "fresh.test", "A", "", true);
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, web_ip);
  EXPECT_NE(fresh, other_ip);
  EXPECT_NE(fresh, probe_ip);
  Stop();
}

}  // namespace
