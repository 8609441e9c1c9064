/*
 * Checks how nameserver lines become a server list, and how the system client and the resolver
 * built on it use that list. The tests write a resolv.conf of their own and pass its path in, so
 * the machine's own file plays no part. Most checks on the client go through Address(), which may
 * itself read the list: calling it is what triggers a reload. Two tests change process-wide state,
 * the DNS blacklist and SystemResolver, and put it back before they end.
 */
#include "dns/system.h"

#include <gtest/gtest.h>

#include "component/dialer/dialer.h"
#include "component/resolver/relay.h"
#include "dns/dns_testutil.h"
#include "dns/resolver.h"
#include "dns/util.h"
#include "test/kit/clock.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/temp_dir.h"

namespace dns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Await;
using testutil::Query;

// A temporary resolv.conf the test rewrites.
class ConfFile {
 public:
  // The stream is a temporary, so the text is flushed and the file closed before Write returns;
  // opening it cuts off the previous content.
  void Write(const std::string& text) const { std::ofstream(path_) << text; }
  const std::string& Path() const { return path_; }

 private:
  // Must stay declared before path_, whose initializer calls dir_.File().
  testkit::TempDir dir_{"korvex_resolvconf"};
  std::string path_ = dir_.File("resolv.conf");
};

TEST(SystemDnsConfig, ReadsNameserverLines) {
  ConfFile f;
  f.Write(
      "# generated\n"
      "search example.com\n"
      "nameserver 192.0.2.1\n"
      "nameserver   192.0.2.2 # trailing comment\n"
      "; nameserver 192.0.2.9\n"
      "nameserver 192.0.2.1\n"         // duplicate
      "nameserver fec0:0:0:ffff::1\n"  // site-local default
      "nameserver fe80::1%eth0\n"
      "nameserver 2001:db8::53\n"
      "nameserver not-an-address\n"
      "nameserver\n"
      "options ndots:2\n");
  // Four addresses survive, in file order. The `#` comment is cut off before the words are split,
  // and a nameserver line without a value is skipped rather than failing the whole read.
  auto list = dnsReadConfig(f.Path());
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(*list, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "fe80::1%eth0", "2001:db8::53"}));

  // A file that cannot be opened is an error, whereas a readable file without servers gives an
  // empty list.
  EXPECT_FALSE(dnsReadConfig(f.Path() + ".missing"));
}

TEST(SystemClient, ReadsAgainAfterFiveMinutesAndDropsServersThatLeft) {
  ConfFile f;
  testkit::ManualClock<> clock{std::chrono::steady_clock::time_point(1000s)};
  f.Write("nameserver 192.0.2.1\nnameserver 192.0.2.1\nnameserver fe80::1%eth0\n");
  systemClient c({}, {f.Path(), "53"}, clock.Fn());
  // This first call reads the file at 1000 s on the manual clock, which starts the flush interval.
  EXPECT_EQ(c.Address(), "system(udp://192.0.2.1:53,udp://[fe80::1%eth0]:53)");

  f.Write("nameserver 192.0.2.2\n");
  // The clock is now at 1300 s, exactly 300 s after the read. The interval has to be exceeded, so
  // the old list still stands; at 1301 s it is read again.
  clock.Advance(std::chrono::seconds(300));
  EXPECT_EQ(c.Address(), "system(udp://192.0.2.1:53,udp://[fe80::1%eth0]:53)") << "read again too early";
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(c.Address(), "system(udp://192.0.2.2:53)");

  // A server that comes back is used again at once.
  f.Write("nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
  // The last read was at 1301 s, so 1602 s is 301 s later and past the interval.
  clock.Advance(std::chrono::seconds(301));
  EXPECT_EQ(c.Address(), "system(udp://192.0.2.1:53,udp://192.0.2.2:53)");
}

TEST(SystemClient, BlacklistedServersAreNotAddedAndFallbackServersStandIn) {
  ConfFile f;
  f.Write("nameserver 198.18.0.2\n");
  // The entry has to be in place when Address() below reads the list, and may go only after that.
  component::resolver::AddSystemDnsBlacklist({"198.18.0.2"});
  auto fallback = transform({{"udp", "192.0.2.53:53", nullptr, "", {}, false}}, nullptr);
  systemClient with_fallback(fallback, {f.Path(), "53"});
  EXPECT_EQ(with_fallback.Address(), "system[defaultNS](udp://192.0.2.53:53)");
  component::resolver::RemoveSystemDnsBlacklist({"198.18.0.2"});

  // A configured system server without fallback fails when the system lists nothing usable, and
  // reports why it could not read the list.
  systemClient configured({}, {f.Path() + ".missing", "53"});
  // Address() has no way to report the failed read and just shows an empty list; the error
  // surfaces in the exchange.
  EXPECT_EQ(configured.Address(), "system()");
  auto r =
      Await(configured.ExchangeContext(common::Context::Background(), Query("x.test.", lib::dns::TypeA)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("resolv.conf.missing"), std::string::npos) << r.error().Text();
}

TEST(SystemResolver, DialerResolvesANameOnlyTheSystemServerKnows) {
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
  testkit::Dnsmasq dnsmasq("127.0.0.1 only-dnsmasq.test\n");
  ASSERT_TRUE(dnsmasq.Started());
  // The system client uses one port for all servers in the file, so dnsmasq's port goes in through
  // the source.
  const std::string port = dnsmasq.Addr().substr(dnsmasq.Addr().rfind(':') + 1);
  ConfFile f;
  f.Write("nameserver 127.0.0.1\n");

  // A listener the name leads to.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  // The address was bound with port 0, so the kernel chose the port; it is read back for the
  // target.
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string target = "only-dnsmasq.test:" + std::to_string(ntohs(a.sin_port));

  auto saved = component::resolver::SystemResolver.exchange(NewSystemResolver({f.Path(), port}));
  // dnsmasq may still be starting: the first dials can fail.
  bool dialled = testkit::Eventually([&] {
    auto conn = Await(component::dialer::DialContext(common::Context::Background(), "tcp", target));
    if (conn) (void)(*conn)->Close();
    return conn.has_value();
  });
  component::resolver::SystemResolver.store(saved);
  ::close(lfd);
  EXPECT_TRUE(dialled);
}

TEST(SystemResolver, FallsBackToTheBuiltInServersWhenTheSystemListsNone) {
  ConfFile f;
  // The file is readable but has no nameserver line, so the fallback servers stand in without any
  // read error.
  f.Write("search only\n");
  auto group = NewSystemResolver({f.Path(), "53"});
  ASSERT_EQ(group->Resolver->Main().size(), 1u);
  EXPECT_EQ(group->Resolver->Main()[0]->Address(),
            "system[defaultNS](udp://114.114.114.114:53,udp://8.8.8.8:53)");
  EXPECT_TRUE(group->Invalid());
}

}  // namespace
}  // namespace dns
