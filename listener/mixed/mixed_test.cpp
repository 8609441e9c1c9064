#include "listener/mixed/mixed.h"

#include <gtest/gtest.h>

#include <mutex>

#include "listener/serve/server_testutil.h"
#include "listener/socks/socks.h"
#include "listener/socks/socks_testutil.h"
#include "test/kit/dnsmasq.h"
#include "tunnel/statistic/tracker.h"

namespace listener::mixed {
namespace {

using testutil::Curl;
using testutil::RunTask;

using Seen = testutil::Seen;

TEST(MixedServer, EveryProtocolOnOnePortWithOneStore) {
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  testutil::DirectTunnel();
  testutil::LoopbackLan lan;
  config::AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = auth::NewAuthStore(auth::NewAuthenticator({{"user", "pass"}, {"id4", ""}}));
  auto l = RunTask(NewWithConfig(cfg, testutil::DirectTunnel()));
  ASSERT_TRUE(l) << l.error().Text();
  const std::string port = (*l)->Address().substr((*l)->Address().rfind(':') + 1);
  const std::string by_ip = nginx->Url("/hello");
  const std::string by_name =
      "http://" + std::string(testutil::kOriginName) + ":" + std::to_string(nginx->port) + "/hello";
  struct Case {
    std::string args;
    constant::Type type;
    std::string user;
  } cases[] = {
      {"-x http://user:pass@127.0.0.1:" + port + " " + by_ip, constant::Type::HTTP, "user"},
      {"-p -x http://user:pass@127.0.0.1:" + port + " " + by_name, constant::Type::HTTPS, "user"},
      {"--socks4 id4@127.0.0.1:" + port + " " + by_ip, constant::Type::Socks4, "id4"},
      {"--socks4a id4@127.0.0.1:" + port + " " + by_name, constant::Type::Socks4, "id4"},
      {"--socks5 user:pass@127.0.0.1:" + port + " " + by_ip, constant::Type::Socks5, "user"},
      {"--socks5-hostname user:pass@127.0.0.1:" + port + " " + by_name, constant::Type::Socks5, "user"},
  };
  Seen seen;
  for (const auto& c : cases) {
    EXPECT_EQ(Curl(c.args), "hello from nginx\n") << c.args;
    std::vector<constant::Metadata> got;
    for (int i = 0; i < 200 && got.empty(); ++i) {
      got = seen.Take();
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(got.size(), 1u) << c.args;
    EXPECT_EQ(got[0].Type, c.type) << c.args;
    EXPECT_EQ(got[0].InName, "DEFAULT-MIXED") << c.args;
    EXPECT_EQ(got[0].InUser, c.user) << c.args;
  }
  // The same store refuses what it refuses on the protocol's own port.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + port + " " + by_ip), "407");
  EXPECT_EQ(Curl("--socks5 user:bad@127.0.0.1:" + port + " " + by_ip).find("hello"), std::string::npos);
}

TEST(MixedServer, SilentOrSocks4GarbageClientsAreClosed) {
  testutil::LoopbackLan lan;
  config::AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  auto l = RunTask(NewWithConfig(cfg, testutil::DirectTunnel()));
  ASSERT_TRUE(l);
  for (std::string data : {std::string(), std::string("\x04garbage that is no request", 27)}) {
    int fd = socks_testutil::Connect((*l)->Address());
    if (!data.empty()) {
      ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    ::shutdown(fd, SHUT_WR);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // SOCKS4 garbage may get a rejection reply, never an HTTP answer.
    EXPECT_TRUE(n <= 0 || (n == 8 && buf[0] == 0)) << n;
    ::close(fd);
  }
}

TEST(MixedServer, UdpSideNeedsAnAssociationOnTheMixedPort) {
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
  testkit::Dnsmasq dns("10.1.2.3 a.test\n");
  ASSERT_TRUE(dns.WaitReady());
  testutil::LoopbackLan lan;
  config::AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = auth::NewAuthStore(auth::NewAuthenticator({{"user", "pass"}}));
  auto l = RunTask(NewWithConfig(cfg, testutil::DirectTunnel()));
  ASSERT_TRUE(l);
  auto udp =
      RunTask(socks::NewUDP((*l)->Address(), testutil::DirectTunnel(), {}, {cfg.AuthStore, (*l)->Assocs()}));
  ASSERT_TRUE(udp) << udp.error().Text();
  uint16_t relay = common::AddrPort::Parse((*l)->Address())->Port();
  int client = socks_testutil::UdpFrom("127.0.0.1");
  EXPECT_TRUE(socks_testutil::Exchange(client, relay, dns.Port(), 1, 300).empty());
  int ctl = socks_testutil::Associate((*l)->Address());
  EXPECT_GT(socks_testutil::Exchange(client, relay, dns.Port(), 2, 5000).size(), 22u);
  ::close(ctl);
  ::close(client);
}

}  // namespace
}  // namespace listener::mixed
