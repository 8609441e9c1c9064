/*
 * Tests the DHCP upstream in two ways. The first tests replace the clock, the lookup and the
 * interface address with fakes, and hold lookups at a gate to observe the client while one is
 * running. The last one lays a veth pair between two network namespaces, runs dnsmasq in one and
 * starts this same test binary in the other, where only the Inner test runs. An environment
 * variable tells the two runs apart.
 */
#include "dns/dhcp.h"

#include <gtest/gtest.h>
#include <spawn.h>

#include "common/sync/event.h"
#include "component/dhcp/dhcp.h"
#include "component/iface/iface.h"
#include "dns/dns_testutil.h"
#include "dns/util.h"
#include "test/kit/clock.h"
#include "test/kit/dnsmasq.h"

// Handed to spawned programs so that they inherit this process's environment.
extern char** environ;

namespace dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testutil::Await;
using testutil::Query;

// A scripted DHCP side: each lookup counts, waits for the gate to open, and hands out `servers`.
struct FakeDhcp {
  // Shared by pointer with the lookup and address functions, since a lookup task can outlive the
  // client that started it. The mutex guards the plain fields; the counter is atomic because the
  // test reads it while lookups run.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> servers = {"192.0.2.1", "192.0.2.2"};
    std::string addr = "10.0.0.2/24";
    std::optional<common::Error> fail;
    std::atomic<int> lookups{0};
    common::sync::Event gate;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();

  dhcpClient::LookupFunc Lookup() const {
    return [s = s](Context ctx, std::string) -> Task<Result<std::vector<common::IP>>> {
      // Counted before the gate, so the number tells how many lookups have started, not how many
      // have finished.
      ++s->lookups;
      if (auto w = co_await s->gate.Wait(ctx); !w) co_return common::Fail(w.error());
      // Taken only after the wait: the lock must not be held while the coroutine is suspended.
      // Reading the servers this late also lets a test change them while a lookup is held.
      std::lock_guard l(s->mu);
      if (s->fail) co_return common::Fail(*s->fail);
      std::vector<common::IP> out;
      for (const auto& t : s->servers) out.push_back(*common::IP::Parse(t));
      co_return out;
    };
  }
  dhcpClient::AddrFunc Addr() const {
    return [s = s](const std::string& name) -> Result<common::Prefix> {
      if (name != "eth9") return common::Fail(component::iface::ErrIfaceNotFound);
      std::lock_guard l(s->mu);
      return *common::Prefix::Parse(s->addr);
    };
  }
};

// A query that gives up at once: only the learning is watched here, not the exchange.
Result<Msg> Touch(dhcpClient& c) {
  // The 50 ms cover both the wait for servers and the exchange. A lookup started by this query
  // goes on afterwards, because it runs under its own context.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto r = Await(c.ExchangeContext(ctx, Query("x.test.", lib::dns::TypeA)));
  cancel();
  return r;
}

TEST(DhcpClient, LearnsOnceForConcurrentQueriesAndAgainWhenTheAddressChanges) {
  FakeDhcp dhcp;
  // The clock starts at 1000 s: the first query makes the next address check due at 1020 s and the
  // next lookup at 4600 s.
  testkit::ManualClock<> clock{std::chrono::steady_clock::time_point(1000s)};
  dhcpClient c("eth9", clock.Fn(), dhcp.Lookup(), dhcp.Addr());
  EXPECT_EQ(c.Address(), "");

  // Two queries while the first lookup runs: one lookup, both wait for it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  auto q = Query("x.test.", lib::dns::TypeA);
  auto first =
      asio::co_spawn(common::CurrentLoop().get_executor(), c.ExchangeContext(ctx, q), asio::use_future);
  auto second =
      asio::co_spawn(common::CurrentLoop().get_executor(), c.ExchangeContext(ctx, q), asio::use_future);
  ASSERT_TRUE(testkit::Eventually([&] { return dhcp.s->gate.Waiters() == 1; }));
  // The query is still pending, as there are no servers to ask until the gate opens.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  cancel();  // the learnt servers do not exist; the exchanges end with the context
  (void)first.get();
  (void)second.get();
  // Opened after both queries have ended, so the addresses seen next show that the lookup outlived
  // them.
  dhcp.s->gate.Set();
  ASSERT_TRUE(testkit::Eventually([&] { return !c.Address().empty(); }));
  // Checked after both queries have finished, so a second lookup started by either of them would
  // show here.
  EXPECT_EQ(dhcp.s->lookups.load(), 1);
  EXPECT_EQ(c.Address(), "udp://192.0.2.1:53,udp://192.0.2.2:53");

  // Same address: no lookup before the hour is up.
  clock.Advance(25s);
  (void)Touch(c);
  // At 1025 s the address is checked and found unchanged, which moves the next check to 1045 s.
  EXPECT_EQ(dhcp.s->lookups.load(), 1);

  // A changed address is seen only after 20 s since the last check; the query that sees it is still
  // answered by the old servers while the renewal runs.
  dhcp.s->gate.Reset();
  {
    std::lock_guard l(dhcp.s->mu);
    dhcp.s->addr = "10.0.0.3/24";
    dhcp.s->servers = {"192.0.2.3"};
  }
  clock.Advance(10s);
  (void)Touch(c);
  // At 1035 s no check is due, so the new address goes unnoticed.
  EXPECT_EQ(dhcp.s->lookups.load(), 1);
  clock.Advance(11s);
  (void)Touch(c);
  // At 1046 s the check finds the new address and starts a lookup, which moves the next hourly one
  // to 4646 s.
  EXPECT_EQ(dhcp.s->lookups.load(), 2);
  // The closed gate holds the renewal, so the old list must still be in place.
  EXPECT_EQ(c.Address(), "udp://192.0.2.1:53,udp://192.0.2.2:53");
  dhcp.s->gate.Set();
  ASSERT_TRUE(testkit::Eventually([&] { return c.Address() == "udp://192.0.2.3:53"; })) << c.Address();

  // After an hour the servers are learnt again, address unchanged.
  clock.Advance(1h);
  (void)Touch(c);
  // 1046 s plus one hour is exactly 4646 s, and a time equal to the limit already counts as due.
  // The gate is still open, so the lookup isn't held.
  ASSERT_TRUE(testkit::Eventually([&] { return dhcp.s->lookups.load() == 3; }));
}

TEST(DhcpClient, FailuresAreTheQueriesErrors) {
  FakeDhcp dhcp;
  // Opened beforehand, so the lookup fails at once and its own error is what the query returns,
  // not the 50 ms deadline.
  dhcp.s->gate.Set();
  dhcp.s->fail = component::dhcp::ErrNotResponding;
  dhcpClient failing("eth9", {}, dhcp.Lookup(), dhcp.Addr());
  auto r = Touch(failing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(component::dhcp::ErrNotResponding)) << r.error().Text();

  dhcpClient missing("eth404", {}, dhcp.Lookup(), dhcp.Addr());
  r = Touch(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(component::iface::ErrIfaceNotFound)) << r.error().Text();
  // Both clients share this counter. The second fails while reading the interface address and
  // never reaches its lookup, so the count stays at one.
  EXPECT_EQ(dhcp.s->lookups.load(), 1);
}

// ---- against dnsmasq as the DHCP server, across a veth pair between two network namespaces ----

int Exec(std::vector<std::string> args) {
  // The pointers lead into the strings of args, which this function owns until the child has
  // ended; argv must close with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Gives the exit code; -1 stands for a program that could not be spawned or did not exit
  // normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr const char* kInnerEnv = "KORVEX_DHCP_INNER_IFACE";

// Run inside the client's namespace by the test below; skipped on its own.
TEST(DhcpNetns, Inner) {
  const char* iface = std::getenv(kInnerEnv);
  if (!iface) GTEST_SKIP() << "run by DhcpNetns.AgainstDnsmasq";
  // dnsmasq serves DNS and DHCP from the same moment: once it answers, a DISCOVER is heard.
  auto probe = newClient("10.77.0.1:53", nullptr, "", {}, nullptr, "");
  // Each try gets 200 ms, so one sent before dnsmasq listens fails quickly and is repeated.
  ASSERT_TRUE(testkit::Eventually([&] {
    return Await(probe->ExchangeContext(Context::WithTimeout(Context::Background(), 200ms).first,
                                        Query("dhcp-only.test.", lib::dns::TypeA)))
        .has_value();
  }));
  auto ips = Await(
      component::dhcp::ResolveDNSFromDHCP(Context::WithTimeout(Context::Background(), 20s).first, iface));
  ASSERT_TRUE(ips) << ips.error().Text();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].String(), "10.77.0.1");

  testkit::ManualClock<> clock{std::chrono::steady_clock::time_point(1000s)};
  auto lookups = std::make_shared<std::atomic<int>>(0);
  // Only the clock and the counting lookup are replaced; the interface address comes from the
  // system, so the change made below is a real one.
  dhcpClient c(iface, clock.Fn(), [lookups](Context ctx, std::string name) {
    ++*lookups;
    return component::dhcp::ResolveDNSFromDHCP(std::move(ctx), std::move(name));
  });
  auto ask = [&] {
    auto r = Await(c.ExchangeContext(Context::Background(), Query("dhcp-only.test.", lib::dns::TypeA)));
    return r ? msgToLogString(*r) : "error: " + r.error().Text();
  };
  // The name is answered from dnsmasq's own --address setting, so this record shows that the query
  // reached the learnt server.
  EXPECT_EQ(ask(), "[192.0.2.77] A");
  EXPECT_EQ(c.Address(), "udp://10.77.0.1:53");

  // A new address on the interface: learnt again at the first query 20 s after the last check.
  ASSERT_EQ(Exec({"ip", "addr", "del", "10.77.0.2/24", "dev", iface}), 0);
  ASSERT_EQ(Exec({"ip", "addr", "add", "10.77.0.3/24", "dev", iface}), 0);
  component::iface::ResetCache();
  // The manual clock passes the 20 s check interval without a real wait.
  clock.Advance(21s);
  // The servers learnt before answer this query while the second lookup runs beside it.
  EXPECT_EQ(ask(), "[192.0.2.77] A");
  EXPECT_TRUE(testkit::Eventually([&] { return lookups->load() == 2; }));
  EXPECT_EQ(ask(), "[192.0.2.77] A");
}

TEST(DhcpNetns, AgainstDnsmasq) {
  if (std::getenv(kInnerEnv)) GTEST_SKIP();
  if (::geteuid() != 0 || !testkit::Dnsmasq::Installed()) GTEST_SKIP() << "needs root and dnsmasq";
  // At most five digits, which keeps a name like "kxs12345" at 8 characters, within Linux's 15 for
  // an interface name.
  const std::string tag = std::to_string(::getpid() % 100000);
  const std::string ns_s = "kxs" + tag, ns_c = "kxc" + tag, dev_s = "kxs" + tag, dev_c = "kxc" + tag;
  if (Exec({"ip", "netns", "add", ns_s}) != 0) GTEST_SKIP() << "network namespaces cannot be made";
  // A failed ASSERT returns from the test early; the destructor still removes the namespaces then.
  // Deleting one that was never made just fails and is ignored.
  struct Cleanup {
    std::string s, c;
    ~Cleanup() {
      Exec({"ip", "netns", "del", s});
      Exec({"ip", "netns", "del", c});
    }
  } cleanup{ns_s, ns_c};
  ASSERT_EQ(Exec({"ip", "netns", "add", ns_c}), 0);
  // Creates both ends in one step, each already inside its own namespace.
  ASSERT_EQ(
      Exec({"ip", "-n", ns_s, "link", "add", dev_s, "type", "veth", "peer", "name", dev_c, "netns", ns_c}),
      0);
  for (const auto& [ns, dev, addr] :
       {std::tuple{ns_s, dev_s, "10.77.0.1/24"}, {ns_c, dev_c, "10.77.0.2/24"}}) {
    ASSERT_EQ(Exec({"ip", "-n", ns, "addr", "add", addr, "dev", dev}), 0);
    ASSERT_EQ(Exec({"ip", "-n", ns, "link", "set", dev, "up"}), 0);
    ASSERT_EQ(Exec({"ip", "-n", ns, "link", "set", "lo", "up"}), 0);
  }
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "korvex_dhcp_XXXXXX").string();
  // mkdtemp writes the final name over the X's, so dir then holds the real path.
  ASSERT_TRUE(::mkdtemp(dir.data()));
  // Declared after cleanup, hence destroyed before the namespaces are deleted.
  testutil::Child dnsmasq;
  // Option 6 hands out the DNS server's address that Inner expects. The lease range starts at
  // .100, clear of the addresses set by hand. Running as root keeps the files in the new directory
  // writable, since mkdtemp opens it to its owner only.
  ASSERT_TRUE(dnsmasq.Start({"/usr/sbin/ip",
                             "netns",
                             "exec",
                             ns_s,
                             "/usr/sbin/dnsmasq",
                             "--keep-in-foreground",
                             "--conf-file=/dev/null",
                             "--no-resolv",
                             "--no-hosts",
                             "--bind-interfaces",
                             "--interface=" + dev_s,
                             "--except-interface=lo",
                             "--port=53",
                             "--dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0,1h",
                             "--dhcp-option=6,10.77.0.1",
                             "--address=/dhcp-only.test/192.0.2.77",
                             "--dhcp-leasefile=" + dir + "/leases",
                             "--pid-file=" + dir + "/pid",
                             "--log-facility=" + dir + "/log",
                             "--user=root"}));
  // Resolved here because /proc/self/exe names whichever process reads it; passed on unresolved,
  // it would lead to the env program.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string env = std::string(kInnerEnv) + "=" + dev_c;
  // The exit code is that of the inner test run, zero when Inner passed.
  int rc = Exec({"ip", "netns", "exec", ns_c, "env", env, "KORVEX_SOURCE_DIR=" + testutil::SourceDir(), self,
                 "--gtest_filter=DhcpNetns.Inner"});
  dnsmasq.Stop();
  if (rc != 0) std::cerr << std::ifstream(dir + "/log").rdbuf();
  std::error_code ec;
  // The overload with an error code doesn't throw, so a failed removal can't hide the result
  // checked next.
  fs::remove_all(dir, ec);
  EXPECT_EQ(rc, 0) << "the run inside the namespace failed";
}

}  // namespace
}  // namespace dns
