/*
 * Checks how the DNS upstream dialer picks a route and what each route leaves behind, using real
 * sockets to an echo server. Each test gets a running Tunnel with its own manager, a resolver that
 * knows one name, and four registered outbounds; Dialer builds the dialer from a name or a fixed
 * outbound. Recording outbounds keep the metadata of their last dial, so a test dials and then
 * compares that record, the manager's snapshot or the echoed bytes. Outbounds have to be
 * registered before a dial, since a name that is not registered is taken for a network interface.
 */
#include "tunnel/dns_dialer.h"

#include <gtest/gtest.h>

#include "test/kit/echo_server.h"
#include "test/kit/run.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace tunnel {
namespace {

using common::Result;
using component::resolver::IPList;
using testkit::EchoServer;
using testutil::FakeProxy;
using testutil::RunTask;

// Resolves dns.test to 127.0.0.1, and address literals to themselves.
class TestResolver final : public component::resolver::Resolver {
 public:
  void ClearCache() override {}
  common::net::Task<Result<lib::dns::Msg>> ExchangeContext(common::Context, lib::dns::Msg) override {
    co_return common::Fail("unused");
  }
  bool Invalid() const override { return true; }
  common::net::Task<Result<IPList>> LookupIP(common::Context, std::string host) override {
    return Lookup(host);
  }
  common::net::Task<Result<IPList>> LookupIPv4(common::Context, std::string host) override {
    return Lookup(host);
  }
  common::net::Task<Result<IPList>> LookupIPv6(common::Context, std::string) override {
    co_return common::Fail(component::resolver::ErrIPNotFound);
  }
  void ResetConnection() override {}
  common::net::Task<Result<std::vector<uint8_t>>> ResolveECH(common::Context, std::string) override {
    co_return common::Fail("unused");
  }
  std::atomic<int> lookups{0};

 private:
  common::net::Task<Result<IPList>> Lookup(std::string host) {
    if (auto ip = common::IP::Parse(host)) co_return IPList{*ip};
    ++lookups;
    if (host != "dns.test") co_return common::Fail(component::resolver::ErrIPNotFound);
    co_return IPList{common::IP::V4(127, 0, 0, 1)};
  }
};

// An outbound over the socket dialer that records the records it was given.
class RecordingProxy : public FakeProxy {
 public:
  RecordingProxy(std::string name, bool l3) : FakeProxy(name), l3_(l3) {
    // The coroutine reads this and name through the closure stored in dial, so the proxy has to
    // stay alive until a started dial ends. The metadata is recorded before the socket opens, so
    // Last also shows a dial that failed.
    dial = [this, name](common::Context ctx,
                        constant::MetadataPtr m) -> common::net::Task<Result<constant::ConnPtr>> {
      Record(*m);
      std::string address = m->AddrPort().String();
      auto c = co_await component::dialer::DialContext(ctx, "tcp", std::move(address));
      if (!c) co_return common::Fail(c.error());
      co_return std::make_shared<testutil::ChainConn>(*c, name);
    };
    listen = [this, name](common::Context ctx,
                          constant::MetadataPtr m) -> common::net::Task<Result<constant::PacketConnPtr>> {
      Record(*m);
      const common::AddrPort to = m->AddrPort();
      auto c = co_await component::dialer::ListenPacket(ctx, "udp", "", to);
      if (!c) co_return common::Fail(c.error());
      co_return std::make_shared<testutil::ChainPacketConn>(*c, name);
    };
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return l3_; }
  // Returns a copy taken under the lock, so a later dial cannot change what the test is
  // inspecting. Before the first dial it is a default record.
  constant::Metadata Last() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  void Record(const constant::Metadata& m) {
    std::lock_guard l(mu_);
    last_ = m;
  }
  bool l3_;
  std::mutex mu_;
  constant::Metadata last_;
};

struct Env {
  statistic::Manager manager;
  std::unique_ptr<Tunnel> tunnel;
};

class DNSDialerTest : public ::testing::Test {
 protected:
  DNSDialerTest() : env(*new Env), resolver(std::make_shared<TestResolver>()) {
    // Tunnels stay alive for tasks that may still hold them when a test ends.
    Options o;
    o.manager = &env.manager;
    env.tunnel = std::make_unique<Tunnel>(o);
    env.tunnel->SetStatus(TunnelStatus::Running);
    proxy = std::make_shared<RecordingProxy>("P", false);
    l3 = std::make_shared<RecordingProxy>("L3", true);
    // Used both by its registered name and as a fixed outbound; datagrams have to be refused
    // either way.
    no_udp = std::make_shared<FakeProxy>("NOUDP");
    no_udp->udp = false;
    RunTask(env.tunnel->UpdateProxies(
        {{"DIRECT", testutil::NewDirect()}, {"P", proxy}, {"L3", l3}, {"NOUDP", no_udp}}, {}));
  }
  // The tunnel is passed explicitly, because null would select the process-wide dispatcher and
  // env.manager would list nothing.
  DNSDialer Dialer(std::string name, constant::ProxyAdapterPtr fixed = nullptr) {
    return DNSDialer(resolver, std::move(fixed), std::move(name), env.tunnel.get());
  }
  // A round trip of `text` over the connection, then closes it.
  static std::string Echo(common::net::ConnPtr c, const std::string& text) {
    // Errors come back as text that names the failed stage, so a failed comparison prints its
    // cause.
    auto w = RunTask(testkit::WriteText(c, text));
    if (!w) return "write: " + w.error().Text();
    auto r = RunTask(testkit::ReadText(c, 64));
    (void)c->Close();
    return r ? *r : "read: " + r.error().Text();
  }
  std::vector<statistic::TrackerPtr> Listed() { return env.manager.Snapshot().Connections; }

  Env& env;
  std::shared_ptr<TestResolver> resolver;
  std::shared_ptr<RecordingProxy> proxy, l3;
  std::shared_ptr<FakeProxy> no_udp;
  EchoServer echo;
};

TEST_F(DNSDialerTest, RulesResolveTheNameFirstAndTheConnectionIsListed) {
  // The rule matches only when the record holds both the name and its address. Consulting the
  // rules before resolving would leave DstIP unset and miss P, so a dial through P proves the
  // order.
  auto rule = std::make_shared<testutil::FuncRule>(
      [](constant::Metadata& m, const constant::RuleMatchHelper&) {
        return m.Host == "dns.test" && m.DstIP == common::IP::V4(127, 0, 0, 1);
      },
      "P", "dns.test");
  RunTask(env.tunnel->UpdateRules({rule}, {}, {}));
  auto c = RunTask(Dialer("RULES").DialContext(common::Context::Background(), "tcp", echo.Addr("dns.test")));
  ASSERT_TRUE(c) << c.error().Text();
  // One lookup has to serve both the rule match and the dial.
  EXPECT_EQ(resolver->lookups.load(), 1);
  EXPECT_EQ(proxy->Last().Type, constant::Type::Inner);
  auto listed = Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->Info().Rule, "Domain");
  EXPECT_EQ(listed[0]->Info().RulePayload, "dns.test");
  EXPECT_EQ(Echo(*c, "ping"), "ping");
  // Counted on the tracker, never into the manager's totals.
  EXPECT_EQ(listed[0]->Info().UploadTotal.load(), 4);
  EXPECT_EQ(env.manager.Total(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(DNSDialerTest, NamedOutboundIsForcedAndDatagramsAreTracked) {
  auto c = RunTask(Dialer("P").DialContext(common::Context::Background(), "udp", echo.Addr()));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(proxy->Last().SpecialProxy, "P");
  EXPECT_EQ(proxy->Last().NetWork, constant::NetWork::UDP);
  // The list is read before Echo, because Echo closes the connection and a tracker's Close leaves
  // the manager.
  EXPECT_EQ(Listed().size(), 1u);
  EXPECT_EQ(Echo(*c, "datagram"), "datagram");
  EXPECT_EQ(env.manager.Total(), (std::pair<int64_t, int64_t>{0, 0}));

  auto pc = RunTask(Dialer("P").ListenPacket(common::Context::Background(), "udp", echo.Addr()));
  ASSERT_TRUE(pc) << pc.error().Text();
  (void)(*pc)->Close();
}

TEST_F(DNSDialerTest, LevelThreeOutboundGetsAnAddressWithoutHost) {
  auto c = RunTask(Dialer("", l3).DialContext(common::Context::Background(), "tcp", echo.Addr("dns.test")));
  ASSERT_TRUE(c) << c.error().Text();
  constant::Metadata m = l3->Last();
  EXPECT_TRUE(m.Host.empty());
  EXPECT_EQ(m.DstIP, common::IP::V4(127, 0, 0, 1));
  EXPECT_TRUE(m.SpecialProxy.empty());  // a fixed outbound is not a forced name
  (void)(*c)->Close();
}

TEST_F(DNSDialerTest, OutboundWithoutUdpFailsAtOnce) {
  // The same text is expected from both entry points, for a named and for a fixed outbound, so it
  // has to change together with kDNSDialerUDPNotSupported.
  const std::string want = "proxy adapter [NOUDP] UDP is not supported";
  auto c = RunTask(Dialer("NOUDP").DialContext(common::Context::Background(), "udp", echo.Addr()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), want);
  auto pc = RunTask(Dialer("", no_udp).ListenPacket(common::Context::Background(), "udp", echo.Addr()));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Text(), want);
}

TEST_F(DNSDialerTest, DirectDialsAreNotListed) {
  struct Case {
    const char* name;
    const char* network;
    bool ok;
  };
  // A name that is no outbound is an interface to bind to.
  const Case cases[] = {{"", "tcp", true},
                        {"", "udp", true},
                        {"lo", "tcp", true},
                        {"lo", "udp", true},
                        {"no-such-if0", "tcp", false},
                        {"no-such-if0", "udp", false}};
  for (const auto& k : cases) {
    auto c = RunTask(Dialer(k.name).DialContext(common::Context::Background(), k.network, echo.Addr()));
    // The message reads the error only when there is one; a successful result has none to read.
    ASSERT_EQ(c.has_value(), k.ok) << k.name << " " << k.network << ": " << (c ? "" : c.error().Text());
    if (!c) {
      EXPECT_NE(c.error().Text().find("interface not found"), std::string::npos) << c.error().Text();
      continue;
    }
    EXPECT_EQ(Echo(*c, "direct"), "direct") << k.name << " " << k.network;
  }
  EXPECT_TRUE(Listed().empty());
  // An address without a port has to come back as a failed result.
  auto bad = RunTask(Dialer("").DialContext(common::Context::Background(), "tcp", "no port"));
  EXPECT_FALSE(bad);
  // The resolver's own error must stay recognisable through Is, so layers above may add text but
  // not replace it.
  auto unresolved = RunTask(Dialer("").DialContext(common::Context::Background(), "udp", "other.test:53"));
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().Is(component::resolver::ErrIPNotFound));
}

}  // namespace
}  // namespace tunnel
