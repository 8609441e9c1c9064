/*
 * Checks each strategy's choices through Unwrap, using members named A, B, C and so on whose
 * health is set by hand. LbFixture builds the group with its own second and nanosecond counters,
 * so session expiry and redraws need no real waiting. Where a hash decides the member, the tests
 * compare picks with one another instead of expecting a fixed name.
 */
#include "adapter/outboundgroup/loadbalance.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/group_testutil.h"

namespace adapter::outboundgroup {
namespace {

using namespace adapter::grouptest;

constexpr char kUrl[] = "http://t.test/";

struct LbFixture {
  std::vector<Member> ms;
  std::shared_ptr<ScriptedProvider> p =
      std::make_shared<ScriptedProvider>("lb", constant::VehicleType::Compatible);
  std::shared_ptr<LoadBalance> g;
  // The counters are shared with the clock functions stored in the group, so a test can move time
  // after the group is built.
  std::shared_ptr<std::atomic<int64_t>> secs = std::make_shared<std::atomic<int64_t>>(1'000'000);
  std::shared_ptr<std::atomic<int64_t>> nanos = std::make_shared<std::atomic<int64_t>>(0);
  LbFixture(const std::string& strategy, std::vector<bool> alive, bool disable_udp = false) {
    std::vector<constant::ProxyPtr> list;
    for (size_t i = 0; i < alive.size(); ++i) {
      ms.push_back(
          NewMember(std::string(1, static_cast<char>('A' + i)), constant::AdapterType::Socks5, false));
      if (!alive[i]) SetAlive(ms.back(), kUrl, false);
      list.push_back(ms.back().proxy);
    }
    p->SetProxies(list);
    GroupCommonOption o;
    o.Name = "lb";
    o.URL = kUrl;
    o.DisableUDP = disable_udp;
    auto s = secs;
    auto n = nanos;
    // Every nanosecond reading adds 7919, so consecutive redraws see different values.
    LoadBalanceClock clock{[s] { return s->load(); }, [n] { return n->fetch_add(7919); }};
    // The result is dereferenced unchecked, so the fixture must be given a supported strategy
    // name.
    g = *NewLoadBalance(o, {p}, strategy, clock);
  }
  std::string Pick(const std::string& host, const std::string& src = "", bool touch = true) {
    constant::Metadata m;
    m.Host = host;
    // Without a source the address stays unset, and sticky sessions then key on the placeholder
    // source.
    if (!src.empty()) m.SrcIP = *common::IP::Parse(src);
    return g->Unwrap(m, touch)->Name();
  }
};

TEST(LoadBalanceTest, RoundRobin) {
  LbFixture all("round-robin", {true, true, true});
  std::vector<std::string> seq;
  for (int i = 0; i < 4; ++i) seq.push_back(all.Pick("x.test"));
  EXPECT_EQ(seq, (std::vector<std::string>{"A", "B", "C", "A"}));
  // Inspection does not move the rotation.
  EXPECT_EQ(all.Pick("x.test", "", false), "B");
  (void)all.g->IsL3Protocol(constant::Metadata{});
  // Four touching picks took the index from 0 through 1, 2 and 0 back to 1; the two inspections
  // left it there, so B is next.
  EXPECT_EQ(all.Pick("x.test"), "B");

  LbFixture b_dead("round-robin", {true, false, true});
  seq.clear();
  for (int i = 0; i < 4; ++i) seq.push_back(b_dead.Pick("x.test"));
  // B is skipped: the first pick leaves the index at 1, the second finds C at position 2 and wraps
  // the index to 0.
  EXPECT_EQ(seq, (std::vector<std::string>{"A", "C", "A", "C"}));

  LbFixture none("round-robin", {false, false});
  EXPECT_EQ(none.Pick("x.test"), "A");
}

TEST(LoadBalanceTest, ConsistentHashingKeysOnTheRegistrableDomain) {
  LbFixture f("consistent-hashing", {true, true, true, true, true, true, true, true});
  EXPECT_EQ(getKey(nullptr), "");
  constant::Metadata m;
  m.Host = "a.b.example.co.uk";
  EXPECT_EQ(getKey(&m), "example.co.uk");
  m.Host = "10.1.2.3";
  EXPECT_EQ(getKey(&m), "10.1.2.3");
  m.Host.clear();
  m.DstIP = *common::IP::Parse("192.0.2.1");
  EXPECT_EQ(getKey(&m), "192.0.2.1");
  for (int i = 0; i < 20; ++i) {
    const std::string site = fmt::format("site{}.com", i);
    // Both hosts reduce to the same registrable domain, such as site0.com, and so to the same key.
    EXPECT_EQ(f.Pick("www." + site), f.Pick("api.cdn." + site)) << site;
  }
  // With the hashed member dead, another live member serves; with all dead, the first.
  const std::string first = f.Pick("one.test");
  // The name gives the position back: "C" minus 'A' is 2.
  SetAlive(f.ms[first[0] - 'A'], kUrl, false);
  const std::string second = f.Pick("one.test");
  EXPECT_NE(second, first);
  EXPECT_TRUE(f.ms[second[0] - 'A'].proxy->AliveForTestUrl(kUrl));
  LbFixture none("consistent-hashing", {false, false, false});
  EXPECT_EQ(none.Pick("one.test"), "A");
}

TEST(LoadBalanceTest, StickySessionsExpire) {
  LbFixture f("sticky-sessions", {true, true, true, true, true, true, true, true});
  const std::string first = f.Pick("a.site.test", "10.0.0.1");
  // The other subdomain shares the registrable domain and the source, and the second counter
  // stands still, so the stored entry answers.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f.Pick("b.site.test", "10.0.0.1"), first);
  // After the entry's 600 s the member is drawn anew; over many sessions some land elsewhere.
  int moved = 0;
  for (int s = 0; s < 30; ++s) {
    const std::string src = fmt::format("10.0.1.{}", s);
    const std::string before = f.Pick("site.test", src);
    // One second past the 600 s life, so the stored choice is gone.
    f.secs->fetch_add(601);
    if (f.Pick("site.test", src) != before) ++moved;
  }
  // A new draw among eight members may hit the old one again, so only some movement is required.
  EXPECT_GT(moved, 0);

  LbFixture none("sticky-sessions", {false, false});
  EXPECT_EQ(none.Pick("site.test", "10.0.0.1"), "A");
}

TEST(LoadBalanceTest, StrategyAndUdp) {
  GroupCommonOption o;
  o.Name = "lb";
  auto bad = NewLoadBalance(o, {}, "random");
  // An unknown strategy is refused before a group is built, so the empty provider list does not
  // matter here.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported strategy: random");
  EXPECT_TRUE(bad.error().Is(ErrUnsupportedStrategy));

  EXPECT_TRUE(LbFixture("round-robin", {true}).g->SupportUDP());  // members are not asked
  EXPECT_FALSE(LbFixture("round-robin", {true}, true).g->SupportUDP());
  auto j = nlohmann::json::parse(*LbFixture("round-robin", {true}).g->MarshalJSON());
  EXPECT_EQ(j["type"], "LoadBalance");
  // The member depends on each connection, so there is no current one to report.
  EXPECT_FALSE(j.contains("now"));
}

}  // namespace
}  // namespace adapter::outboundgroup
