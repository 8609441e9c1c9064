/*
 * Drives a Tunnel with fake outbounds, in-memory pipes and, in two tests, a real curl process,
 * then checks which outbound was dialled, with what metadata and how many times. The usual path is
 * to install an outbound table and rules, hand one end of a pipe to HandleTCPConn, and watch the
 * other end, the dial callback or the request hook. Routing alone is checked through
 * resolveMetadata, which returns the chosen outbound and rule without dialling. The default
 * resolver, enhancer, hosts table and request hook are process-wide, so tests that replace them
 * put them back or clear them at the end.
 */
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/net/pipe.h"
#include "common/sync/event.h"
#include "component/loopback/detector.h"
#include "component/resolver/resolver.h"
#include "component/sniffer/dispatcher.h"
#include "component/sniffer/sniffer_testutil.h"
#include "test/kit/http_server.h"
#include "tunnel/sniffer.h"
#include "tunnel/tunnel_peer.h"
#include "tunnel/tunnel_testutil.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using common::Result;
using testutil::ChainConn;
using testutil::FakeProxy;
using testutil::FuncRule;
using testutil::NewDirect;
using testutil::RunTask;

// The span borrows the characters, so the string must outlive any write that uses it. The literal
// passed in this way stays valid while a coroutine is suspended.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The function decides the match; the target is only a name, looked up in the outbound table
// during the walk, so it may name an outbound that is not there.
constant::RulePtr Rule(FuncRule::Fn fn, std::string target) {
  return std::make_shared<FuncRule>(std::move(fn), std::move(target));
}
constant::RulePtr MatchAll(std::string target) {
  return Rule([](constant::Metadata&, const constant::RuleMatchHelper&) { return true; }, std::move(target));
}

// DstIP stays unset, so the host is the only destination. Each call makes a new record, because
// the road rewrites the one it is given.
constant::MetadataPtr Meta(std::string host, uint16_t port = 80) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstPort = port;
  m->SrcIP = common::IP::V4(127, 0, 0, 1);
  m->SrcPort = 40000;
  return m;
}

// Collects trackers as the dispatcher reports them. The callback runs on a loop thread while the
// test thread polls, hence the mutex. It must exist before the connection starts, or the tracker
// is missed.
struct Hook {
  Hook() {
    // The callback captures this, so it has to be removed before the object goes; the destructor
    // does that.
    statistic::SetRequestHook([this](const statistic::TrackerPtr& t) {
      std::lock_guard l(mu);
      trackers.push_back(t);
      // The total is copied at this moment because it keeps rising once the relay runs; reading it
      // later could not tell the first bytes from relayed ones.
      uploads_at_join.push_back(t->Info().UploadTotal.load());
    });
  }
  ~Hook() { statistic::SetRequestHook(nullptr); }
  // Returns a copy, so callers can look through it without the lock while more trackers arrive.
  std::vector<statistic::TrackerPtr> Trackers() {
    std::lock_guard l(mu);
    return trackers;
  }
  std::mutex mu;
  std::vector<statistic::TrackerPtr> trackers;
  // Entry i belongs to trackers[i]; both are appended under the same lock.
  std::vector<int64_t> uploads_at_join;
};

// Tasks that a test leaves running (a relay winding down, a UDP flow) may outlive the test body, so
// each test's dispatcher and manager stay alive until the process ends.
struct Env {
  // The dispatcher holds a plain pointer to this manager, so the two must share a lifetime.
  statistic::Manager manager;
  // The backoff delays the dispatcher asked for, recorded instead of being slept.
  std::vector<std::chrono::nanoseconds> waits;
  std::unique_ptr<Tunnel> tunnel;
  // Room for a second dispatcher with other options that needs the same long life.
  std::unique_ptr<Tunnel> extra;
};
// The vector holds pointers, so its growth never moves an Env and the references handed out
// earlier stay valid.
Env& NewEnv() {
  static auto* all = new std::vector<Env*>;
  all->push_back(new Env);
  return *all->back();
}

class TunnelTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: env must come first, because MakeTunnel and the
  // other references read it. The status is set to Running here so that connections of ordinary
  // types are admitted.
  TunnelTest() : env(NewEnv()), manager(env.manager), waits(env.waits), tunnel(MakeTunnel()) {
    tunnel.SetStatus(TunnelStatus::Running);
  }
  Tunnel& MakeTunnel() {
    Options o;
    o.manager = &env.manager;
    // The capture refers to the Env's vector rather than to the fixture, which is destroyed while
    // late tasks may still run. Success is returned at once, so a full series of retries takes no
    // real time.
    o.sleep = [&w = env.waits](common::Context,
                               std::chrono::nanoseconds d) -> common::net::Task<Result<void>> {
      w.push_back(d);
      co_return Result<void>{};
    };
    env.tunnel = std::make_unique<Tunnel>(o);
    return *env.tunnel;
  }
  // Replaces the whole table and blocks until the update is done, so the next call in the test
  // sees it.
  void Proxies(ProxyTable t) { RunTask(tunnel.UpdateProxies(std::move(t), {})); }
  // Sub-rules are lists stored by name; metadata selects one through SpecialRules.
  void Rules(RuleList r, SubRuleTable sub = {}) {
    RunTask(tunnel.UpdateRules(std::move(r), std::make_shared<const SubRuleTable>(std::move(sub)), {}));
  }

  // Keep this first: the members below are initialised from it.
  Env& env;
  statistic::Manager& manager;
  std::vector<std::chrono::nanoseconds>& waits;
  Tunnel& tunnel;
};

// The full path with real sockets: curl connects to the listener, the dispatcher walks the rules
// and dials DIRECT, and the server's answer is relayed back while the tracker counts.
TEST_F(TunnelTest, CurlFetchesThroughTheDispatcher) {
  const std::string body(200000, 'k');
  testkit::HttpServer server(testkit::HttpServer::Ok(body));
  Proxies({{"DIRECT", NewDirect()}, {"GLOBAL", NewDirect("GLOBAL")}});
  RuleList rules;
  // These three never match and point at GLOBAL, so stopping at the wrong rule would show up in
  // the tracker's chain.
  for (int i = 0; i < 3; ++i) rules.push_back(Rule([](auto&, auto&) { return false; }, "GLOBAL"));
  rules.push_back(MatchAll("DIRECT"));
  Rules(rules);
  tunnel.SetFindProcessMode(component::process::FindProcessMode::Always);
  Hook hook;
  // The listener gives this destination to whatever it accepts. That is why curl's URL can name
  // the listener's port while the dispatcher dials the server's.
  const common::AddrPort dst(common::IP::V4(127, 0, 0, 1), server.Port());
  testutil::TestListener listener(
      tunnel, [dst](const common::net::Conn& c) { return testutil::FixedDestination(c, dst); });

  char tmpl[] = "/tmp/tunnel_curl_XXXXXX";
  // Only the unique name is wanted; the descriptor is closed because curl opens the file itself.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The noproxy option keeps proxy settings in the environment from sending curl past the
  // listener.
  const std::string cmd = "curl -s --noproxy '*' -o " + std::string(tmpl) +
                          " http://127.0.0.1:" + std::to_string(listener.Port()) + "/page";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(tmpl);
  std::stringstream got;
  got << in.rdbuf();
  ::unlink(tmpl);
  EXPECT_EQ(got.str(), body);

  auto trackers = hook.Trackers();
  ASSERT_EQ(trackers.size(), 1u);
  // The relay ends shortly after curl: wait for the tracker to leave the manager.
  for (int i = 0; i < 500 && manager.Get(trackers[0]->ID()); ++i) std::this_thread::sleep_for(10ms);
  // Read only after the relay has ended, when the counters no longer move; otherwise the
  // comparison with the manager's totals could catch them halfway.
  const auto& info = trackers[0]->Info();
  EXPECT_GT(info.UploadTotal.load(), 20);  // the request
  // Strictly more than the 200000 body bytes, since the response headers are counted too.
  EXPECT_GT(info.DownloadTotal.load(), static_cast<int64_t>(body.size()));
  // This was the manager's only connection, so its totals must equal the tracker's.
  EXPECT_EQ(manager.Total(),
            (std::pair<int64_t, int64_t>{info.UploadTotal.load(), info.DownloadTotal.load()}));
  auto j = info.ToJSON();
  EXPECT_EQ(j["chains"], nlohmann::ordered_json::array({"DIRECT"}));
  // The type and payload texts come from FuncRule itself; MatchAll supplies just a function and a
  // target.
  EXPECT_EQ(j["rule"], "Domain");
  EXPECT_EQ(j["rulePayload"], "test");
  EXPECT_EQ(j["upload"], info.UploadTotal.load());
  // The port is written to JSON as a string, not a number.
  EXPECT_EQ(j["metadata"]["destinationPort"], std::to_string(server.Port()));
  // Find-process mode "always" looked the client up.
  EXPECT_EQ(info.Metadata->Process, "curl");
  // Only the end of the path is compared, because curl's directory differs between systems.
  EXPECT_TRUE(info.Metadata->ProcessPath.ends_with("/curl")) << info.Metadata->ProcessPath;
}

// A timeout is worth retrying and is tried ten times; a loopback reject and a missing address
// cannot improve, so the first failure ends the road.
TEST_F(TunnelTest, RetriesWithBackoffAndStopsOnFinalErrors) {
  struct Case {
    common::Error err;
    size_t attempts;
  };
  for (const Case& c : {Case{common::errors::ErrTimeout, 10}, Case{component::loopback::ErrReject, 1},
                        Case{component::resolver::ErrIPNotFound, 1}}) {
    // The dispatcher is shared by the three cases, so delays left from the one before would be
    // counted again.
    waits.clear();
    auto attempts = std::make_shared<std::atomic<size_t>>(0);
    auto proxy = std::make_shared<FakeProxy>("DIRECT");
    // The error is captured by value: the outbound stays in the dispatcher's table after this
    // case's loop variable is gone.
    proxy->dial = [attempts, err = c.err](
                      common::Context,
                      constant::MetadataPtr) -> common::net::Task<Result<constant::ConnPtr>> {
      attempts->fetch_add(1);
      co_return common::Fail(err);
    };
    Proxies({{"DIRECT", proxy}, {"GLOBAL", proxy}});
    // The dispatcher gets a; b plays the client and shows what happens to the connection.
    auto [a, b] = common::net::Pipe();
    RunTask(tunnel.HandleTCPConn(a, Meta("never.test")));
    EXPECT_EQ(attempts->load(), c.attempts) << c.err.Text();
    if (c.attempts == 1) {
      EXPECT_TRUE(waits.empty());
      continue;
    }
    // Ten waits for ten attempts: the tenth failure is followed by a wait as well.
    ASSERT_EQ(waits.size(), 10u);
    // For k = 0 the lower and upper bounds below are both 10ms, so the first wait is exact.
    EXPECT_EQ(waits[0], 10ms);
    std::chrono::nanoseconds total{0};
    for (size_t k = 0; k < waits.size(); ++k) {
      EXPECT_GE(waits[k], 10ms);
      // The ceiling doubles up to one second: 80ms for k = 3, 640ms for k = 6, and 1s from k = 7,
      // where doubling would give 1280ms. Any value between 10ms and the ceiling is accepted.
      EXPECT_LE(waits[k], std::min<std::chrono::nanoseconds>(1s, 10ms * (1 << k))) << k;
      total += waits[k];
    }
    // By the ceilings above, the sum is at most 1270ms for the first seven waits plus 3s for the
    // last three, 4270ms in all. It has to stay under the dial timeout, or the deadline could cut
    // the attempts short.
    EXPECT_LT(total, kDialTimeout);
    // The inbound connection is closed when the road gives up.
    std::array<uint8_t, 1> buf;
    // The read returns an error instead of blocking only because the other end was closed.
    auto r = RunTask(b->Read(buf));
    EXPECT_FALSE(r);
  }
}

// The counterpart of the test above without the recording sleep: the waits are real, and all ten
// attempts must still fit into the dial timeout.
TEST_F(TunnelTest, RealBackoffTimerEndsWithTheDialContext) {
  Options opts;
  opts.manager = &manager;
  // Stored in the Env rather than on the stack, so tasks still running after the test keep a live
  // dispatcher.
  env.extra = std::make_unique<Tunnel>(opts);
  Tunnel& real = *env.extra;
  real.SetStatus(TunnelStatus::Running);
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto proxy = std::make_shared<FakeProxy>("DIRECT");
  proxy->dial = [attempts](common::Context,
                           constant::MetadataPtr) -> common::net::Task<Result<constant::ConnPtr>> {
    attempts->fetch_add(1);
    co_return common::Fail(common::errors::ErrTimeout);
  };
  RunTask(real.UpdateProxies({{"DIRECT", proxy}, {"GLOBAL", proxy}}, {}));
  auto [a, b] = common::net::Pipe();
  const auto start = std::chrono::steady_clock::now();
  RunTask(real.HandleTCPConn(a, Meta("never.test")));
  EXPECT_EQ(attempts->load(), 10);
  // The five seconds are slack for a slow machine.
  EXPECT_LE(std::chrono::steady_clock::now() - start, kDialTimeout + 5s);
}

// No outbounds are installed at all. Rule mode also has no rules, so the walk falls through to
// DIRECT and the error names that one.
TEST_F(TunnelTest, MissingBuiltInOutboundIsAnError) {
  struct Case {
    TunnelMode mode;
    const char* text;
  };
  for (const Case& c : {Case{TunnelMode::Direct, "proxy DIRECT not found"},
                        Case{TunnelMode::Global, "proxy GLOBAL not found"},
                        Case{TunnelMode::Rule, "proxy DIRECT not found"}}) {
    tunnel.SetMode(c.mode);
    auto r = RunTask(tunnel.resolveMetadata(Meta("a.test")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  auto forced = Meta("a.test");
  // A forced outbound is looked up by its name, and when it is absent the error names it instead
  // of falling back to the rules.
  forced->SpecialProxy = "nope";
  auto r = RunTask(tunnel.resolveMetadata(forced));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proxy nope not found");
}

// Checks when the walk passes over a matching rule: its target is not in the table, it unwraps to
// a Pass outbound, or it cannot carry UDP for a UDP flow.
TEST_F(TunnelTest, RuleWalkSkipsUnusableOutbounds) {
  auto direct = NewDirect();
  auto pass = std::make_shared<FakeProxy>("PASS", constant::AdapterType::Pass);
  auto group = std::make_shared<FakeProxy>("group", constant::AdapterType::Selector);
  // The group's own type is Selector; only unwrapping it reveals Pass, so a check of the outer
  // type would not be enough.
  group->unwrap_to = pass;
  auto no_udp = std::make_shared<FakeProxy>("tcp-only");
  no_udp->udp = false;
  auto good = std::make_shared<FakeProxy>("good");
  auto sub = std::make_shared<FakeProxy>("sub");
  Proxies({{"DIRECT", direct},
           {"GLOBAL", direct},
           {"group", group},
           {"tcp-only", no_udp},
           {"good", good},
           {"sub", sub}});
  // All three match. TCP skips "missing" and "group" and takes "tcp-only"; UDP skips that one too
  // and runs off the end of the list.
  Rules({MatchAll("missing"), MatchAll("group"), MatchAll("tcp-only")}, {{"special", {MatchAll("sub")}}});

  auto tcp = RunTask(tunnel.resolveMetadata(Meta("a.test")));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->proxy->Name(), "tcp-only");
  auto udp_md = Meta("a.test");
  udp_md->NetWork = constant::NetWork::UDP;
  auto udp = RunTask(tunnel.resolveMetadata(udp_md));
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->proxy->Name(), "DIRECT");
  // A null rule marks the fallback to DIRECT, as opposed to a rule that chose it.
  EXPECT_EQ(udp->rule, nullptr);

  auto special = Meta("a.test");
  special->SpecialRules = "special";
  EXPECT_EQ(RunTask(tunnel.resolveMetadata(special))->proxy->Name(), "sub");
  // An unknown sub-rule name is no error: the walk uses the main rules, which give "tcp-only"
  // again.
  special->SpecialRules = "unknown";
  EXPECT_EQ(RunTask(tunnel.resolveMetadata(special))->proxy->Name(), "tcp-only");

  tunnel.SetMode(TunnelMode::Global);
  // Global mode ignores the rules. The GLOBAL entry here is the same object as DIRECT, so the
  // pointer is compared rather than the name.
  EXPECT_EQ(RunTask(tunnel.resolveMetadata(Meta("a.test")))->proxy, direct);
}

TEST(TunnelSteps, FixMetadata) {
  struct Case {
    std::string host;
    common::IP dst;
    std::string want_host;
    std::string want_ip;
  };
  auto mapped = *common::IP::Parse("::ffff:10.1.2.3");
  for (const Case& c :
       {Case{"1.2.3.4", {}, "", "1.2.3.4"}, Case{"::ffff:1.2.3.4", {}, "", "1.2.3.4"},
        Case{"", mapped, "", "10.1.2.3"}, Case{"example.com", {}, "example.com", "invalid IP"},
        Case{"2001:db8::1", {}, "", "2001:db8::1"}}) {
    constant::Metadata m;
    m.Host = c.host;
    m.DstIP = c.dst;
    TunnelPeer::FixMetadata(m);
    EXPECT_EQ(m.Host, c.want_host) << c.host;
    // "invalid IP" is the text of an address that was never set.
    EXPECT_EQ(m.DstIP.String(), c.want_ip) << c.host;
  }
}

// Suspend turns away even Inner connections, Inner admits only those, and Running admits ordinary
// ones such as HTTP.
TEST_F(TunnelTest, StatusGate) {
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto proxy = std::make_shared<FakeProxy>("DIRECT");
  proxy->dial = [dials](common::Context,
                        constant::MetadataPtr) -> common::net::Task<Result<constant::ConnPtr>> {
    dials->fetch_add(1);
    // This error is final, so an admitted connection dials exactly once and the counter reads 0 or
    // 1, not 10.
    co_return common::Fail(component::loopback::ErrReject);
  };
  Proxies({{"DIRECT", proxy}, {"GLOBAL", proxy}});
  struct Case {
    TunnelStatus status;
    constant::Type type;
    int dials;
  };
  for (const Case& c : {Case{TunnelStatus::Suspend, constant::Type::Inner, 0},
                        Case{TunnelStatus::Inner, constant::Type::HTTP, 0},
                        Case{TunnelStatus::Inner, constant::Type::Inner, 1},
                        Case{TunnelStatus::Running, constant::Type::HTTP, 1}}) {
    dials->store(0);
    tunnel.SetStatus(c.status);
    auto [a, b] = common::net::Pipe();
    auto m = Meta("a.test");
    m->Type = c.type;
    RunTask(tunnel.HandleTCPConn(a, m));
    EXPECT_EQ(dials->load(), c.dials);
    std::array<uint8_t, 1> buf;
    EXPECT_FALSE(RunTask(b->Read(buf)));  // closed in every case
  }
}

// The outbound sends its request with the first write: it gets the client's first bytes, and the
// tracker starts with them counted; a REJECT chain whose first write fails still dials; a client
// that sends nothing is waited for only until the peek window ends.
TEST_F(TunnelTest, FirstBytesGoWithTheHandshake) {
  // The name serves both as the case label and as the chain name of the dialled connection, which
  // is how the REJECT case is recognised.
  for (const char* name : {"early", "REJECT", "silent"}) {
    auto captured = std::make_shared<std::vector<common::net::ConnPtr>>();
    auto first = std::make_shared<std::promise<std::string>>();
    auto proxy = std::make_shared<FakeProxy>(name);
    const bool reject = std::string(name) == "REJECT";
    const bool silent = std::string(name) == "silent";
    proxy->dial = [captured, first, name, reject](
                      common::Context,
                      constant::MetadataPtr) -> common::net::Task<Result<constant::ConnPtr>> {
      // The road gets o, wrapped below; peer is the remote server's end. Closing peer at once
      // makes the first write fail in the REJECT case.
      auto [o, peer] = common::net::Pipe();
      if (reject) {
        (void)peer->Close();
      } else {
        // The lambda captures nothing and takes its state as parameters, which are copied into the
        // coroutine frame. Captures would live in the lambda object, which is gone before the
        // spawned read finishes.
        auto reader = [](common::net::ConnPtr p,
                         std::shared_ptr<std::promise<std::string>> out) -> common::net::Task<void> {
          std::array<uint8_t, 16> buf;
          auto r = co_await p->Read(buf);
          out->set_value(r ? std::string(reinterpret_cast<char*>(buf.data()), *r) : std::string());
        };
        common::Spawn(reader(peer, first));
      }
      // Kept so that the test can close the remote end later and let the relay finish.
      captured->push_back(peer);
      auto c = std::make_shared<ChainConn>(o, name);
      // Marks the connection as one whose request goes out with the first write, which makes the
      // road look for client bytes beforehand.
      c->need_handshake = true;
      co_return c;
    };
    Proxies({{"DIRECT", proxy}, {"GLOBAL", proxy}});
    // Direct mode picks DIRECT from the table, so no rules are needed.
    tunnel.SetMode(TunnelMode::Direct);
    Hook hook;
    auto [a, b] = common::net::Pipe();
    auto client = [](common::net::ConnPtr b) -> common::net::Task<void> {
      (void)co_await b->Write(Bytes("hello"));
    };
    if (!silent) common::Spawn(client(b));
    // Again without captures, for the same lifetime reason. The dispatcher is passed by reference
    // and outlives the task.
    auto road = [](Tunnel& t, common::net::ConnPtr a) -> common::net::Task<void> {
      auto metadata = Meta("a.test");
      co_await t.HandleTCPConn(a, std::move(metadata));
    };
    // Started without waiting, because the relay ends only after its ends are closed, and the
    // tracker has to be examined before that.
    auto fut =
        boost::asio::co_spawn(common::CurrentLoop().get_executor(), road(tunnel, a), boost::asio::use_future);
    for (int i = 0; i < 500 && hook.Trackers().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(hook.Trackers().size(), 1u) << name;
    if (!reject && !silent) {
      // The five bytes of "hello" are already counted when the hook runs. In the other two cases
      // nothing was delivered: the write failed or there was no data.
      EXPECT_EQ(hook.uploads_at_join[0], 5);
      EXPECT_EQ(first->get_future().get(), "hello");
    } else {
      EXPECT_EQ(hook.uploads_at_join[0], 0);
    }
    (void)b->Close();
    // With the client's and the server's ends closed the relay has nothing left to carry, so the
    // road must return within the wait below.
    for (auto& c : *captured) (void)c->Close();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  }
}

class BlockingResolver final : public component::resolver::Resolver {
 public:
  common::sync::Event release;
  // Counts lookups begun; atomic because the test thread polls it while a loop thread increments
  // it.
  std::atomic<int> entered{0};
  void ClearCache() override {}
  component::resolver::Task<Result<lib::dns::Msg>> ExchangeContext(common::Context, lib::dns::Msg) override {
    co_return common::Fail("unused");
  }
  bool Invalid() const override { return true; }
  component::resolver::Task<Result<component::resolver::IPList>> LookupIP(common::Context c,
                                                                          std::string h) override {
    return Lookup(c, h);
  }
  component::resolver::Task<Result<component::resolver::IPList>> LookupIPv4(common::Context c,
                                                                            std::string h) override {
    return Lookup(c, h);
  }
  component::resolver::Task<Result<component::resolver::IPList>> LookupIPv6(common::Context c,
                                                                            std::string h) override {
    return Lookup(c, h);
  }
  void ResetConnection() override {}
  component::resolver::Task<Result<std::vector<uint8_t>>> ResolveECH(common::Context, std::string) override {
    co_return common::Fail("unused");
  }

 private:
  component::resolver::Task<Result<component::resolver::IPList>> Lookup(common::Context, std::string) {
    // Counted before the wait, so a non-zero value tells the test that a walk has reached its
    // lookup.
    entered.fetch_add(1);
    (void)co_await release.Wait();
    co_return component::resolver::IPList{common::IP::V4(1, 2, 3, 4)};
  }
};

// A walk that awaits a lazy lookup holds the table lock: a rules update waits for it, and the walk
// finishes with the rules it started with.
TEST_F(TunnelTest, TablesReplacedWholeWhileWalksKeepTheirValue) {
  auto resolver = std::make_shared<BlockingResolver>();
  // The default resolver is process-wide; the old one is kept and stored back at the end.
  auto saved = component::resolver::DefaultResolver.exchange(resolver);
  auto a = std::make_shared<FakeProxy>("A");
  auto b = std::make_shared<FakeProxy>("B");
  Proxies({{"DIRECT", NewDirect()}, {"GLOBAL", NewDirect()}, {"A", a}, {"B", b}});
  Rules({Rule(
      [](constant::Metadata& m, const constant::RuleMatchHelper& h) {
        // On the first call the address is unknown and this only requests it, so the comparison
        // fails; the walk does the lookup and asks the rule again.
        h.ResolveIP();
        return m.DstIP == common::IP::V4(1, 2, 3, 4);
      },
      "A")});
  auto walk = boost::asio::co_spawn(common::CurrentLoop().get_executor(),
                                    tunnel.resolveMetadata(Meta("lazy.test")), boost::asio::use_future);
  // The update must not start before the walk is inside its lookup, or it could take the lock
  // first and the walk would see the new rules.
  for (int i = 0; i < 500 && resolver->entered.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(resolver->entered.load(), 1);
  auto update = boost::asio::co_spawn(common::CurrentLoop().get_executor(),
                                      tunnel.UpdateRules({MatchAll("B")}, {}, {}), boost::asio::use_future);
  // Still unfinished after 100ms, because the walk parked in its lookup holds the lock.
  EXPECT_EQ(update.wait_for(100ms), std::future_status::timeout);
  resolver->release.Set();
  auto r = walk.get();
  ASSERT_TRUE(r);
  // A comes from the old rules even though the replacement was already waiting.
  EXPECT_EQ(r->proxy, a);
  ASSERT_EQ(update.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(RunTask(tunnel.resolveMetadata(Meta("lazy.test")))->proxy, b);
  EXPECT_EQ(resolver->entered.load(), 1);  // the second walk never asked for the address
  component::resolver::DefaultResolver.store(saved);
}

// A rule that asks for the address while it is unknown is told that its answer is provisional; the
// answer after the lookup is final (a counting wrapper counts only that one).
TEST_F(TunnelTest, AnswersBeforeTheLazyLookupAreProvisional) {
  auto resolver = std::make_shared<BlockingResolver>();
  // Set in advance, so lookups do not block; this test is about how often the rule is asked, not
  // about timing.
  resolver->release.Set();
  auto saved = component::resolver::DefaultResolver.exchange(resolver);
  Proxies({{"DIRECT", NewDirect()}, {"GLOBAL", NewDirect()}, {"A", std::make_shared<FakeProxy>("A")}});
  std::vector<bool> provisional;
  Rules({Rule(
      [&provisional](constant::Metadata& m, const constant::RuleMatchHelper& h) {
        h.ResolveIP();
        // ResolvePending is an optional callback, so it is tested before it is called.
        provisional.push_back(h.ResolvePending && h.ResolvePending());
        return m.DstIP == common::IP::V4(1, 2, 3, 4);
      },
      "A")});
  auto r = RunTask(tunnel.resolveMetadata(Meta("lazy.test")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->proxy->Name(), "A");
  // Exactly two answers: the one before the lookup is provisional, the one after it is final.
  EXPECT_EQ(provisional, (std::vector<bool>{true, false}));
  component::resolver::DefaultResolver.store(saved);
}

class MappingEnhancer final : public component::resolver::Enhancer {
 public:
  bool FakeIPEnabled() const override { return true; }
  std::pair<std::string, bool> FindHostByIP(const common::IP& ip) const override {
    if (ip == common::IP::V4(198, 18, 0, 5)) return {"fake.test", true};
    if (ip == common::IP::V4(10, 0, 0, 7)) return {"mapped.test", true};
    return {"", false};
  }
  common::Result<void> FlushFakeIP() override { return {}; }
  void InsertHostByIP(const common::IP&, const std::string&) override {}
  bool IsExistFakeIP(const common::IP&) const override { return false; }
  bool IsFakeBroadcastIP(const common::IP&) const override { return false; }
  bool IsFakeIP(const common::IP& ip) const override {
    return ip.Is4() && static_cast<uint8_t>(ip.Bytes()[0]) == 198;
  }
  bool MappingEnabled() const override { return true; }
  void StoreFakePoolState() override {}
};

// Sets the host without reading the connection and reports success, so the test depends on the
// road's use of the result, not on parsing.
class HostSniffer final : public SnifferDispatcher {
 public:
  bool Enable() const override { return true; }
  common::net::Task<bool> TCPSniff(common::net::BufferedConnPtr, constant::MetadataPtr m) override {
    m->Host = "sniffed.test";
    co_return true;
  }
  constant::PacketSenderPtr UDPSniff(constant::PacketAdapter&, constant::PacketSenderPtr s) override {
    return s;
  }
};

// The reverse mapping of fake and mapped addresses, the hosts table, and a sniffer that rescues a
// fake address whose record is gone.
TEST_F(TunnelTest, MetadataFromMappingHostsAndSniffer) {
  auto saved_enhancer = component::resolver::DefaultEnhancer.exchange(std::make_shared<MappingEnhancer>());
  auto hosts = std::make_shared<component::resolver::Hosts>();
  ASSERT_TRUE(
      hosts->Insert("mapped.test", *component::resolver::NewHostValueByIPs({common::IP::V4(10, 0, 0, 8)})));
  ASSERT_TRUE(
      hosts->Insert("hosts.test", *component::resolver::NewHostValueByIPs({common::IP::V4(127, 0, 0, 9)})));
  auto saved_hosts = component::resolver::DefaultHosts.exchange(hosts);

  struct Case {
    common::IP dst;
    std::string host, ip;
    constant::DNSMode mode;
  };
  for (const Case& c :
       {Case{common::IP::V4(198, 18, 0, 5), "fake.test", "invalid IP", constant::DNSMode::FakeIP},
        Case{common::IP::V4(10, 0, 0, 7), "mapped.test", "10.0.0.8", constant::DNSMode::RedirHost},
        Case{common::IP::V4(10, 0, 0, 1), "", "10.0.0.1", constant::DNSMode::Normal}}) {
    // A fake address is dropped once its host is known, since it cannot be dialled. An address
    // without a record passes through unchanged in Normal mode.
    constant::Metadata m;
    m.DstIP = c.dst;
    ASSERT_TRUE(TunnelPeer::PreHandleMetadata(m));
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.String(), c.ip);
    EXPECT_EQ(m.DNSMode, c.mode);
  }
  constant::Metadata missing;
  missing.DstIP = common::IP::V4(198, 18, 0, 9);
  EXPECT_EQ(TunnelPeer::PreHandleMetadata(missing).error().Text(), "fake DNS record 198.18.0.9 missing");

  auto dialed = std::make_shared<std::vector<constant::MetadataPtr>>();
  auto proxy = std::make_shared<FakeProxy>("DIRECT");
  proxy->dial = [dialed](common::Context,
                         constant::MetadataPtr m) -> common::net::Task<Result<constant::ConnPtr>> {
    // Copied at dial time, so the checks see what the outbound was given, whatever happens to the
    // record afterwards.
    dialed->push_back(m->Clone());
    // A final error, so each connection that gets as far as dialling adds exactly one record.
    co_return common::Fail(component::loopback::ErrReject);
  };
  Proxies({{"DIRECT", proxy}, {"GLOBAL", proxy}});
  auto road = [&](constant::MetadataPtr m) {
    auto [a, b] = common::net::Pipe();
    RunTask(tunnel.HandleTCPConn(a, m));
  };
  auto lost = std::make_shared<constant::Metadata>();
  lost->DstIP = common::IP::V4(198, 18, 0, 9);
  lost->DstPort = 443;
  road(lost);
  EXPECT_TRUE(dialed->empty());  // given up without a sniffer
  RunTask(tunnel.UpdateSniffer(std::make_shared<HostSniffer>()));
  // The same record again: its destination is still the fake address, and only the sniffer's host
  // makes it usable.
  road(lost);
  ASSERT_EQ(dialed->size(), 1u);
  EXPECT_EQ((*dialed)[0]->Host, "sniffed.test");
  // Removed before the hosts check, where it would otherwise be able to replace the host with its
  // own.
  RunTask(tunnel.UpdateSniffer(nullptr));

  // A host in the hosts table is dialled by its address, and the record says so.
  auto by_hosts = Meta("hosts.test", 80);
  road(by_hosts);
  ASSERT_EQ(dialed->size(), 2u);
  EXPECT_EQ((*dialed)[1]->Host, "");
  EXPECT_EQ((*dialed)[1]->DstIP.String(), "127.0.0.9");
  // The outbound got a bare address, while the caller's record keeps the name and notes that the
  // hosts table resolved it.
  EXPECT_EQ(by_hosts->DNSMode, constant::DNSMode::Hosts);
  EXPECT_EQ(by_hosts->Host, "hosts.test");

  // Both defaults are process-wide and would otherwise affect later tests.
  component::resolver::DefaultHosts.store(saved_hosts);
  component::resolver::DefaultEnhancer.store(saved_enhancer);
}

// curl's ClientHello to a bare address on port 443 through the road with the configured sniffer: the
// outbound is dialled for the name curl announced, and the hello the sniffer peeked reaches it whole.
// The sniffing switch and the configuration's enable flag both turn that off.
TEST_F(TunnelTest, SniffsTheNameOfARealClientHello) {
  namespace sn = component::sniffer::testutil;
  const std::string name = "tls.sniff.example";
  // The dispatcher is told only an address, so a host in the dialled record can come only from
  // sniffing. Nothing has to listen there, because the outbound connects to the upstream socket
  // instead.
  const common::AddrPort dst(common::IP::V4(127, 0, 0, 1), 443);
  sn::Socket upstream(SOCK_STREAM);
  // The dial callback appends on a loop thread while the test clears and reads the list, so both
  // sides take the lock.
  struct Dialed {
    std::mutex mu;
    std::vector<constant::MetadataPtr> records;
  };
  auto dialed = std::make_shared<Dialed>();  // the outbound outlives the test body
  auto proxy = std::make_shared<FakeProxy>("DIRECT");
  // Ignores the requested destination and connects to the upstream socket, whose port is copied so
  // that the callback does not refer to a local of the test.
  proxy->dial = [dialed, port = upstream.port()](
                    common::Context ctx,
                    constant::MetadataPtr m) -> common::net::Task<Result<constant::ConnPtr>> {
    {
      // The lock ends with this block, before the co_await below: a mutex must not stay held while
      // the coroutine is suspended.
      std::lock_guard l(dialed->mu);
      dialed->records.push_back(m->Clone());
    }
    std::string address = "127.0.0.1:" + std::to_string(port);
    auto c = co_await component::dialer::DialContext(ctx, "tcp", std::move(address));
    if (!c) co_return common::Fail(c.error());
    co_return std::make_shared<ChainConn>(*c, "DIRECT");
  };
  Proxies({{"DIRECT", proxy}, {"GLOBAL", proxy}});
  Rules({MatchAll("DIRECT")});
  testutil::TestListener listener(
      tunnel, [dst](const common::net::Conn& c) { return testutil::FixedDestination(c, dst); });

  struct Case {
    bool enable, switch_on, sniffed;
  };
  // The name is sniffed only with both flags on; each other case turns off just one, and a
  // disabled configuration must still build a dispatcher.
  for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    component::sniffer::Config config;
    config.Enable = c.enable;
    config.ParsePureIp = true;
    config.Sniffers[component::sniffer::Type::TLS] = {true, {}};
    auto dispatcher = component::sniffer::NewDispatcher(config);
    ASSERT_TRUE(dispatcher);
    RunTask(tunnel.UpdateSniffer(NewSniffer(*dispatcher)));
    RunTask(tunnel.SetSniffing(c.switch_on));
    {
      std::lock_guard l(dialed->mu);
      // Emptied before curl starts, so the single record expected below belongs to this case.
      dialed->records.clear();
    }
    // The connect-to option sends the connection to the listener while the URL, and so the name in
    // the ClientHello, stays the same.
    sn::Child curl({"curl", "-sk", "--noproxy", "*", "--max-time", "20", "--connect-to",
                    name + ":443:127.0.0.1:" + std::to_string(listener.Port()), "https://" + name + "/"});
    // Takes what curl sent until a whole TLS record has arrived; the handshake itself need not
    // succeed.
    const sn::Bytes hello = sn::CaptureFirstFlight(upstream, sn::TlsRecordDone);
    ASSERT_TRUE(sn::TlsRecordDone(hello)) << c.enable << c.switch_on;
    // The server name travels as plain text in the hello, so finding it upstream shows that the
    // peeked bytes were passed on, sniffed or not.
    EXPECT_NE(std::string(hello.begin(), hello.end()).find(name), std::string::npos);
    std::lock_guard l(dialed->mu);
    ASSERT_EQ(dialed->records.size(), 1u);
    const auto& m = *dialed->records[0];
    EXPECT_EQ(m.Host, c.sniffed ? name : "") << c.enable << c.switch_on;
    EXPECT_EQ(m.SniffHost, c.sniffed ? name : "");
    EXPECT_EQ(m.DstIP.IsValid(), !c.sniffed);  // the override replaces the address by the name
  }
  RunTask(tunnel.UpdateSniffer(nullptr));
  // A null dispatcher yields a null sniffer, the same value that switches sniffing off in
  // UpdateSniffer.
  EXPECT_EQ(NewSniffer(nullptr), nullptr);
}

// Parsing accepts both "GLOBAL" and "Rule", so the case of the letters does not matter. A value
// outside the enum still prints as "Unknown".
TEST(TunnelMode, Text) {
  EXPECT_EQ(*ParseTunnelMode("GLOBAL"), TunnelMode::Global);
  EXPECT_EQ(*ParseTunnelMode("Rule"), TunnelMode::Rule);
  EXPECT_EQ(ParseTunnelMode("none").error().Text(), "invalid mode");
  EXPECT_EQ(String(static_cast<TunnelMode>(7)), "Unknown");
}

}  // namespace
}  // namespace tunnel
