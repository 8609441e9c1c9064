/*
 * Checks the lookup order, family rules and fallbacks of the resolver functions against fake
 * resolvers that record their calls. Each test runs on a fixture that fills the process-wide slots
 * beforehand and resets them afterwards, as they outlive a single test. RunTask drives a lookup to
 * its result, and the recorded strings then show which resolver was asked and by which method.
 */
#include "component/resolver/resolver.h"

#include <gtest/gtest.h>

#include <thread>

#include "test/kit/run.h"

namespace component::resolver {
namespace {

using common::Context;
using common::IP;
using common::Result;

// Dereferences the parse result unchecked, so it must be given valid address text.
IP Ip(std::string_view s) { return *IP::Parse(s); }

using testkit::RunTask;

// Answers every lookup with a fixed list and records what it was asked.
class FakeResolver : public Resolver {
 public:
  // The usable argument is what Invalid() returns, so false makes the lookups pass this resolver
  // over.
  explicit FakeResolver(IPList answer, bool usable = true) : answer_(std::move(answer)), usable_(usable) {}
  std::vector<std::string> calls;
  // Atomic because ClearCache and ResetConnection are run from spawned tasks while the test thread
  // polls these counters.
  std::atomic<int> cleared{0}, reset{0};

  void ClearCache() override { ++cleared; }
  Task<Result<lib::dns::Msg>> ExchangeContext(Context, lib::dns::Msg m) override { co_return m; }
  bool Invalid() const override { return usable_; }
  Task<Result<IPList>> LookupIP(Context, std::string host) override { co_return Record("ip " + host); }
  Task<Result<IPList>> LookupIPv4(Context, std::string host) override { co_return Record("ip4 " + host); }
  Task<Result<IPList>> LookupIPv6(Context, std::string host) override { co_return Record("ip6 " + host); }
  void ResetConnection() override { ++reset; }
  Task<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string host) override {
    calls.push_back("ech " + host);
    co_return std::vector<uint8_t>{1};
  }

 private:
  // Call strings have the form "ip4 example.org", a method tag and the host, so one comparison
  // checks both the method and the argument.
  IPList Record(std::string call) {
    calls.push_back(std::move(call));
    return answer_;
  }
  IPList answer_;
  bool usable_;
};

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ = std::make_shared<FakeResolver>(IPList{Ip("192.0.2.99")});
    SystemResolver.store(system_);
    auto hosts = std::make_shared<Hosts>();
    // One entry has no IPv4 address and the other has both families, which separates falling
    // through to the resolver from filtering the entry.
    ASSERT_TRUE(hosts->Insert("v6only.example", *NewHostValue({"2001:db8::6"})));
    ASSERT_TRUE(hosts->Insert("both.example", *NewHostValue({"2001:db8::6", "10.0.0.4"})));
    DefaultHosts.store(hosts);
    DisableIPv6.store(true);
  }
  // DefaultResolver is not reset here; the test that installs one clears it itself.
  void TearDown() override {
    SystemResolver.store(nullptr);
    DefaultHosts.store(std::make_shared<const Hosts>());
    DefaultService.store(nullptr);
    DefaultEnhancer.store(nullptr);
    DisableIPv6.store(true);
  }
  std::shared_ptr<FakeResolver> system_;
};

TEST_F(LookupTest, LiteralsAndFamilies) {
  auto r = std::make_shared<FakeResolver>(IPList{Ip("198.51.100.1")});
  auto v4 = RunTask(LookupIPv4WithResolver(Context::Background(), "::ffff:10.0.0.1", r));
  ASSERT_TRUE(v4.has_value());
  // The mapped literal comes back unmapped, as plain 10.0.0.1.
  EXPECT_EQ(*v4, IPList{Ip("10.0.0.1")});

  auto wrong = RunTask(LookupIPv4WithResolver(Context::Background(), "2001:db8::1", r));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(ErrIPVersion));
  EXPECT_EQ(wrong.error().Text(), "ip version error");

  // Needed to reach the family check: while IPv6 is disabled the lookup would return
  // ErrIPv6Disabled before looking at the literal.
  DisableIPv6.store(false);
  auto v6wrong = RunTask(LookupIPv6WithResolver(Context::Background(), "10.0.0.1", r));
  EXPECT_TRUE(v6wrong.error().Is(ErrIPVersion));
  // All three literals were settled without asking either resolver.
  EXPECT_TRUE(r->calls.empty());
  EXPECT_TRUE(system_->calls.empty());
}

TEST_F(LookupTest, DisabledIPv6) {
  auto r = std::make_shared<FakeResolver>(IPList{});
  // A literal, a hosts entry and an ordinary name: each would take a different route if the flag
  // were not tested first.
  for (const char* host : {"2001:db8::1", "v6only.example", "example.org"}) {
    auto res = RunTask(LookupIPv6WithResolver(Context::Background(), host, r));
    ASSERT_FALSE(res.has_value()) << host;
    EXPECT_TRUE(res.error().Is(ErrIPv6Disabled)) << host;
    EXPECT_EQ(res.error().Text(), "ipv6 disabled");
  }
  // A hosts entry answers LookupIP with all its addresses, IPv6 included.
  auto all = RunTask(LookupIPWithResolver(Context::Background(), "v6only.example", r));
  EXPECT_EQ(*all, IPList{Ip("2001:db8::6")});
  EXPECT_TRUE(r->calls.empty());
}

TEST_F(LookupTest, HostsEntryWithoutIPv4GoesToResolver) {
  auto r = std::make_shared<FakeResolver>(IPList{Ip("198.51.100.1")});
  auto res = RunTask(LookupIPv4WithResolver(Context::Background(), "v6only.example", r));
  EXPECT_EQ(*res, IPList{Ip("198.51.100.1")});
  EXPECT_EQ(r->calls, std::vector<std::string>{"ip4 v6only.example"});
  EXPECT_EQ(*RunTask(LookupIPv4WithResolver(Context::Background(), "both.example", r)),
            IPList{Ip("10.0.0.4")});
}

TEST_F(LookupTest, LiteralWithUsableResolverGoesToIt) {
  auto r = std::make_shared<FakeResolver>(IPList{Ip("198.51.100.1")});
  RunTask(LookupIPWithResolver(Context::Background(), "1.2.3.4", r));
  EXPECT_EQ(r->calls, std::vector<std::string>{"ip4 1.2.3.4"});  // IPv6 disabled: the IPv4 lookup
  DisableIPv6.store(false);
  RunTask(LookupIPWithResolver(Context::Background(), "1.2.3.4", r));
  EXPECT_EQ(r->calls.back(), "ip 1.2.3.4");

  // With an unusable resolver the literal is parsed locally, along two routes: through
  // LookupFamily while IPv6 is disabled, and in LookupIPWithResolver itself while it is enabled.
  // Both must give the same answer without a resolver call.
  for (bool v6 : {false, true}) {
    DisableIPv6.store(!v6);
    auto unusable = std::make_shared<FakeResolver>(IPList{}, false);
    auto res = RunTask(LookupIPWithResolver(Context::Background(), "1.2.3.4", unusable));
    EXPECT_EQ(*res, IPList{Ip("1.2.3.4")});
    EXPECT_TRUE(unusable->calls.empty());
    EXPECT_TRUE(system_->calls.empty());
  }
}

// Covers an unusable resolver and a null one, which must be treated alike. With IPv6 disabled, the
// general lookup also reaches the system resolver as an IPv4 query, hence the same expected call
// in all three cases.
TEST_F(LookupTest, UnusableResolverFallsBackToSystem) {
  auto unusable = std::make_shared<FakeResolver>(IPList{Ip("198.51.100.1")}, false);
  struct Case {
    const char* want_call;
    std::function<Task<Result<IPList>>()> lookup;
  } cases[] = {
      {"ip4 example.org",
       [&] { return LookupIPv4WithResolver(Context::Background(), "example.org", unusable); }},
      {"ip4 example.org",
       [&] { return LookupIPWithResolver(Context::Background(), "example.org", unusable); }},
      {"ip4 example.org",
       [&] { return LookupIPWithResolver(Context::Background(), "example.org", nullptr); }},
  };
  for (auto& c : cases) {
    // Cleared for each case so that the comparison sees only that case's call.
    system_->calls.clear();
    auto res = RunTask(c.lookup());
    EXPECT_EQ(*res, IPList{Ip("192.0.2.99")});
    EXPECT_EQ(system_->calls, std::vector<std::string>{c.want_call});
  }
  // Once IPv6 is enabled, the general lookup asks for both families in one "ip" call, and the IPv6
  // lookup gets past its flag test.
  DisableIPv6.store(false);
  system_->calls.clear();
  RunTask(LookupIPWithResolver(Context::Background(), "example.org", unusable));
  RunTask(LookupIPv6WithResolver(Context::Background(), "example.org", unusable));
  EXPECT_EQ(system_->calls, (std::vector<std::string>{"ip example.org", "ip6 example.org"}));
  EXPECT_TRUE(unusable->calls.empty());

  EXPECT_TRUE(RunTask(ResolveECHWithResolver(Context::Background(), "example.org", unusable)).has_value());
  EXPECT_EQ(system_->calls.back(), "ech example.org");
}

TEST_F(LookupTest, ResolveOneAddress) {
  DisableIPv6.store(false);
  auto mixed = std::make_shared<FakeResolver>(IPList{Ip("2001:db8::1"), Ip("::ffff:192.0.2.7")});
  // The choice within a family is random, so the check is repeated to catch a pick that ignores
  // the family preference. Each family has a single address here, which makes the right result
  // certain.
  for (int i = 0; i < 20; ++i) {
    auto ip = RunTask(ResolveIPWithResolver(Context::Background(), "mixed.example", mixed));
    EXPECT_EQ(*ip, Ip("::ffff:192.0.2.7"));  // counts as IPv4 and keeps its mapped form
    EXPECT_EQ(*RunTask(ResolveIPPrefer6WithResolver(Context::Background(), "mixed.example", mixed)),
              Ip("2001:db8::1"));
  }

  // An empty list is a successful lookup, and it becomes an error only when one address has to be
  // picked.
  auto empty = std::make_shared<FakeResolver>(IPList{});
  auto none = RunTask(ResolveIPv4WithResolver(Context::Background(), "nothing.example", empty));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrIPNotFound));
  EXPECT_EQ(none.error().Text(), "couldn't find ip: nothing.example");

  // Errors pass unchanged.
  DisableIPv6.store(true);
  // The resolver does hold an IPv6 address, but the flag stops the lookup before it is asked, and
  // PickOne hands the error on without adding the host.
  auto disabled = RunTask(ResolveIPv6WithResolver(Context::Background(), "x.example", mixed));
  EXPECT_TRUE(disabled.error().Is(ErrIPv6Disabled));
}

TEST_F(LookupTest, SortationAddr) {
  // The mapped address lands in the IPv4 list unaltered, and the input order is kept within each
  // list.
  auto [v4, v6] = SortationAddr({Ip("2001:db8::1"), Ip("::ffff:192.0.2.7"), Ip("10.0.0.1")});
  EXPECT_EQ(v4, (IPList{Ip("::ffff:192.0.2.7"), Ip("10.0.0.1")}));
  EXPECT_EQ(v6, IPList{Ip("2001:db8::1")});
}

// The fixture installs neither an enhancer nor a service, so each wrapper here takes its
// empty-slot path. The last call has no result to check and only has to return.
TEST_F(LookupTest, NeutralAnswersWhileDnsIsOff) {
  auto served = RunTask(ServeMsg(Context::Background(), lib::dns::Msg{}));
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(served.error().Is(ErrIPNotFound));
  EXPECT_EQ(served.error().Text(), "couldn't find ip");
  EXPECT_FALSE(FindHostByIP(Ip("198.18.0.1")).second);
  EXPECT_FALSE(IsFakeIP(Ip("198.18.0.1")));
  EXPECT_FALSE(IsFakeBroadcastIP(Ip("198.18.255.255")));
  EXPECT_FALSE(MappingEnabled());
  EXPECT_TRUE(FlushFakeIP().has_value());
  StoreFakePoolState();
}

TEST_F(LookupTest, MaintenanceReachesBothResolvers) {
  auto def = std::make_shared<FakeResolver>(IPList{});
  // SetUp fills only the system slot, so the default one is added to have two targets.
  DefaultResolver.store(def);
  ClearCache();
  ResetConnection();
  // Both operations return before their tasks have run, so the counters are polled, for about 30
  // seconds at most (3000 rounds of 10 ms). The equality checks afterwards also catch an operation
  // already seen to run twice.
  for (int i = 0;
       i < 3000 && (def->cleared < 1 || system_->cleared < 1 || def->reset < 1 || system_->reset < 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(def->cleared, 1);
  EXPECT_EQ(system_->cleared, 1);
  EXPECT_EQ(def->reset, 1);
  EXPECT_EQ(system_->reset, 1);
  DefaultResolver.store(nullptr);
}

}  // namespace
}  // namespace component::resolver
