/*
 * Checks the named inbounds from their option records up to real sockets. The first group covers
 * address expansion, record equality and the choice of user store without opening ports. The
 * second starts listeners on loopback, sends traffic through some of them, and looks at the
 * system's open ports to confirm that a failed Listen or a Close leaves nothing behind. Coroutines
 * are driven to completion by RunTask, so each step finishes before the next check.
 */
#include <gtest/gtest.h>

#include "listener/inbound/proxy_ports.h"
#include "listener/inbound/redir.h"
#include "listener/inbound/tunnel.h"
#include "listener/serve/listen_config.h"
#include "listener/serve/server_testutil.h"
#include "listener/tproxy/tproxy.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/ports.h"

namespace listener::inbound {
namespace {

using testutil::Listening;
using testutil::RunTask;

int FreePort() { return testkit::FreeLoopbackPort(); }
std::string P(int port) { return std::to_string(port); }

// Ranges keep their written order and are not merged: "81/80,80-81" gives 81, 80, 80, 81, so a
// port may appear twice. An IPv6 host is put in brackets.
TEST(InboundBase, RawAddressesFromListenAndPorts) {
  struct {
    std::string listen, port, want;
  } cases[] = {
      {"", "", "0.0.0.0:0"},
      {"::", "80", "[::]:80"},
      {"127.0.0.1", "7890-7892", "127.0.0.1:7890,127.0.0.1:7891,127.0.0.1:7892"},
      {"127.0.0.1", "81/80,80-81", "127.0.0.1:81,127.0.0.1:80,127.0.0.1:80,127.0.0.1:81"},
  };
  for (const auto& c : cases) {
    HTTPOption o;
    o.Listen = c.listen;
    o.Port = c.port;
    auto l = NewHTTP(o);
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ((*l)->RawAddress(), c.want);
    EXPECT_EQ((*l)->Address(), "");  // nothing runs before Listen
    // The stored record has the written default.
    EXPECT_EQ(dynamic_cast<const HTTPOption&>(*(*l)->Config()).Listen,
              c.listen.empty() ? "0.0.0.0" : c.listen);
  }
  // Each pair breaks one rule: a host name is not an IP address, "x" is not a port, and "1.2.3" is
  // an incomplete address. All are refused at construction, before Listen.
  for (auto [listen, port] : {std::pair{"localhost", "80"}, {"127.0.0.1", "x"}, {"1.2.3", "80"}}) {
    SocksOption o;
    o.Listen = listen;
    o.Port = port;
    EXPECT_FALSE(NewSocks(o)) << listen << " " << port;
  }
}

TEST(InboundBase, EqualComparesTheWholeRecord) {
  HTTPOption a;
  a.NameStr = "in";
  a.Users = std::vector<AuthUser>{{"u", "p"}};
  HTTPOption b = a;
  EXPECT_TRUE(a.Equal(b));
  (*b.Users)[0].Password = "q";
  EXPECT_FALSE(a.Equal(b));
  // Absent and empty user lists select different stores, so treating them as equal would hide a
  // real change of behaviour.
  HTTPOption absent = a, empty = a;
  absent.Users.reset();
  empty.Users = std::vector<AuthUser>{};
  EXPECT_FALSE(absent.Equal(empty));
  HTTPOption with_reality = a;
  // Even a default-valued section counts, since being present differs from being absent.
  with_reality.RealityConfig = RealityConfig{};
  EXPECT_FALSE(a.Equal(with_reality));

  SocksOption s1, s2;
  // UDP does not default to false, so clearing it changes the record.
  s2.UDP = false;
  EXPECT_FALSE(s1.Equal(s2));
  TunnelOption t1, t2;
  t1.Network = {"tcp", "udp"};
  t2.Network = {"udp", "tcp"};
  EXPECT_FALSE(t1.Equal(t2));  // list order counts
}

TEST(InboundBase, UsersChooseTheStore) {
  EXPECT_EQ(GetAuthStore(std::nullopt), auth::DefaultAuthStore());
  EXPECT_EQ(GetAuthStore(std::vector<AuthUser>{}), auth::NilAuthStore());
  // The name is given twice, and the later password replaces the earlier one.
  auto own = GetAuthStore(std::vector<AuthUser>{{"u", "old"}, {"u", "new"}});
  ASSERT_TRUE(own && own->Authenticator());
  EXPECT_TRUE(own->Authenticator()->Verify("u", "new"));
  EXPECT_FALSE(own->Authenticator()->Verify("u", "old"));
  EXPECT_NE(own, GetAuthStore(std::vector<AuthUser>{{"u", "new"}}));  // fresh per call
}

TEST(InboundKinds, AFailedListenLeavesNothingOpen) {
  auto& t = testutil::DirectTunnel();
  auto blocker = RunTask(listener::serve::Listen("tcp", "127.0.0.1:0"));
  ASSERT_TRUE(blocker);
  // The blocker holds this port for the whole test, so a second bind to it must fail.
  const int busy = (*blocker)->ListenAddr().ToAddrPort()->Port();
  const int first = FreePort();
  MixedOption m;
  m.Listen = "127.0.0.1";
  // The free port comes first, so that a listener may already be open on it when the busy one
  // fails.
  m.Port = P(first) + "," + P(busy);
  auto mixed = *NewMixed(m);
  EXPECT_FALSE(RunTask(mixed->Listen(t)));
  EXPECT_TRUE(Listening("t", first).empty());
  EXPECT_TRUE(Listening("u", first).empty());
  EXPECT_EQ(mixed->Address(), "");
  // Close after a failed Listen still reports success.
  EXPECT_TRUE(mixed->Close());
}

TEST(InboundKinds, TunnelOpensEveryNetworkOnEveryAddress) {
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq is not installed";
  // A real DNS server is the target, so one UDP query and its answer prove the forwarding in both
  // directions.
  testkit::Dnsmasq dns("10.1.2.3 fwd.test\n");
  ASSERT_TRUE(dns.Started() && dns.WaitReady());
  auto& t = testutil::DirectTunnel();
  const int a = FreePort(), b = FreePort();
  TunnelOption o;
  o.NameStr = "fwd";
  o.Listen = "127.0.0.1";
  o.Port = P(a) + "," + P(b);
  o.Network = {"tcp", "TCP", "udp"};  // "TCP" is not a network name and is skipped
  o.Target = "127.0.0.1:" + P(dns.Port());
  auto fwd = *NewTunnel(o);
  ASSERT_TRUE(RunTask(fwd->Listen(t)));
  // All TCP addresses come first, then all UDP ones, each group in port order.
  EXPECT_EQ(fwd->Address(), "tcp://127.0.0.1:" + P(a) + ",tcp://127.0.0.1:" + P(b) +
                                ",udp://127.0.0.1:" + P(a) + ",udp://127.0.0.1:" + P(b));
  testutil::Seen seen;
  // The query goes to the second port, which shows that later addresses forward as well. No
  // retries are allowed, so exactly one connection should be recorded.
  EXPECT_EQ(testutil::Run("kdig +short +time=2 +retry=0 @127.0.0.1 -p " + P(b) + " fwd.test A"),
            "10.1.2.3\n");
  auto got = seen.Wait();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].InName, "fwd");
  EXPECT_EQ(got[0].NetWork, constant::NetWork::UDP);
  EXPECT_TRUE(fwd->Close());
  for (int p : {a, b}) {
    EXPECT_TRUE(Listening("t", p).empty());
    EXPECT_TRUE(Listening("u", p).empty());
  }

  // A target without a port is refused, and the address is free again.
  o.Target = "127.0.0.1";
  o.Network = {"tcp"};
  auto bad = *NewTunnel(o);
  auto r = RunTask(bad->Listen(t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid target address 127.0.0.1");
  EXPECT_TRUE(Listening("t", a).empty());
}

TEST(InboundKinds, TransparentUdpIsRefusedAndFreesThePort) {
  auto& t = testutil::DirectTunnel();
  const int port = FreePort();
  // The second round uses the same port. Had the first left its socket open, the error would be
  // about the bind and not this text.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = RunTask(tproxy::NewUDP("127.0.0.1:" + P(port), t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "not supported on current platform");
  }
  // On an occupied port the error differs, which shows that the bind is tried before the refusal.
  auto busy = RunTask(listener::serve::ListenPacket("udp", "127.0.0.1:0"));
  ASSERT_TRUE(busy);
  auto r = RunTask(tproxy::NewUDP((*busy)->LocalAddr().String(), t));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text(), "not supported on current platform");

  // The named kind fails as a whole and leaves its TCP side closed; without UDP the TCP side alone
  // runs where transparent sockets are allowed.
  TProxyOption o;
  o.Listen = "127.0.0.1";
  o.Port = P(port);
  auto tp = *NewTProxy(o);
  auto lr = RunTask(tp->Listen(t));
  ASSERT_FALSE(lr);
  EXPECT_TRUE(lr.error().Is(tproxy::ErrNotSupported));
  EXPECT_TRUE(Listening("t", port).empty());
  o.UDP = false;
  auto tcp_only = *NewTProxy(o);
  auto ok = RunTask(tcp_only->Listen(t));
  // Transparent TCP sockets depend on the rights of the running process, so both outcomes are
  // accepted, but a refusal must leave the port closed.
  if (ok) {
    EXPECT_EQ(tcp_only->Address(), "127.0.0.1:" + P(port));
  } else {
    EXPECT_TRUE(ok.error().Is(tproxy::ErrNotSupported)) << ok.error().Text();
    EXPECT_TRUE(Listening("t", port).empty());
  }
}

TEST(InboundKinds, RedirectDropsConnectionsThatWereNotRedirected) {
  auto& t = testutil::DirectTunnel();
  RedirOption o;
  o.NameStr = "redir-in";
  // Port stays empty, so the system picks one. Address gives the real port once Listen has
  // succeeded, and the request below relies on that.
  o.Listen = "127.0.0.1";
  auto r = *NewRedir(o);
  ASSERT_TRUE(RunTask(r->Listen(t)));
  ASSERT_FALSE(r->Address().empty());
  testutil::Seen seen;
  EXPECT_EQ(testutil::Curl("http://" + r->Address() + "/").find("hello"), std::string::npos);
  // The tunnel must not have seen a connection either: a direct client has no original destination
  // to forward to.
  EXPECT_TRUE(seen.Take().empty());
  EXPECT_TRUE(r->Close());
}

}  // namespace
}  // namespace listener::inbound
