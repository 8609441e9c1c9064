/*
 * Runs a real group over scripted providers and a clock the tests move by hand, checking which
 * members it yields, when it rebuilds them, and how dial failures lead to a health check. Provider
 * and Group build the pieces, and FailureFixture adds the clock and a counting trigger. Failures
 * are counted on a task of their own, so tests poll with Eventually before they move the clock or
 * report again; success resets the count at once and is checked directly.
 */
#include "adapter/outboundgroup/groupbase.h"

#include <gtest/gtest.h>

#include "adapter/outboundgroup/group_testutil.h"

namespace adapter::outboundgroup {
namespace {

using adapter::testutil::Await;
using namespace adapter::grouptest;
using constant::AdapterType;
using constant::VehicleType;
using Names_ = std::vector<std::string>;

// The default kind is File because the name filter skips a Compatible provider's members, as the
// "own list" case below shows.
std::shared_ptr<ScriptedProvider> Provider(std::vector<Member> ms, VehicleType vt = VehicleType::File) {
  auto p = std::make_shared<ScriptedProvider>("p", vt);
  std::vector<constant::ProxyPtr> list;
  for (auto& m : ms) list.push_back(m.proxy);
  p->SetProxies(list);
  return p;
}

std::shared_ptr<GroupBase> Group(GroupBaseOption o) {
  o.Name = "g";
  o.Type = AdapterType::Fallback;
  return std::make_shared<GroupBase>(std::move(o));
}

TEST(GroupBaseTest, Members) {
  auto a1 = NewMember("a1"), b1 = NewMember("b1"), ab = NewMember("ab"), c = NewMember("c");
  auto vm = NewMember("v", AdapterType::Vmess), ss = NewMember("s", AdapterType::Shadowsocks);
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<ScriptedProvider>> providers;
    std::string filter, exclude, types;
    Names_ want;
  };
  // In the second case `b` first collects ab and b1, then `a` adds a1 and passes over ab, which is
  // already taken. With two providers and two patterns the same regrouping runs over the merged
  // list, so b1 appears once. A single pattern over several providers does not regroup, which is
  // why a1 stays twice. Type names match in any letter case but are not trimmed, so "vmess " with
  // its blank excludes nothing.
  const std::vector<Case> cases = {
      {"no filter keeps order and duplicates",
       {Provider({a1, b1}), Provider({b1, c})},
       "",
       "",
       "",
       {"a1", "b1", "b1", "c"}},
      {"one provider groups by pattern, a name once",
       {Provider({a1, ab, b1})},
       "b`a",
       "",
       "",
       {"ab", "b1", "a1"}},
      {"two providers, one pattern: same names kept",
       {Provider({a1}), Provider({a1, b1})},
       "a",
       "",
       "",
       {"a1", "a1"}},
      {"two providers, two patterns: reordered, a name once",
       {Provider({a1, b1}), Provider({b1, ab, c})},
       "b`a",
       "",
       "",
       {"b1", "ab", "a1"}},
      {"own list unfiltered but excluded",
       {Provider({a1, c}, VehicleType::Compatible)},
       "zz",
       "^c",
       "",
       {"a1"}},
      {"types without blanks", {Provider({a1, vm, ss})}, "", "", "vmess|SHADOWSOCKS", {"a1"}},
      {"types keep their blanks", {Provider({a1, vm, ss})}, "", "", "vmess | shadowsocks", {"a1", "v", "s"}},
  };
  for (const Case& c : cases) {
    GroupBaseOption o;
    o.Filter = c.filter;
    o.ExcludeFilter = c.exclude;
    o.ExcludeType = c.types;
    for (auto& p : c.providers) o.Providers.push_back(p);
    EXPECT_EQ(Names(Group(o)->GetProxies(false)), c.want) << c.what;
  }
}

TEST(GroupBaseTest, CacheFollowsVersionsAndEmptyGivesCompatible) {
  auto a = NewMember("a"), b = NewMember("b");
  auto p = Provider({a});
  GroupBaseOption o;
  o.Providers = {p};
  // Lets the later list holding only x filter down to nothing.
  o.ExcludeFilter = "^x";
  auto g = Group(o);
  EXPECT_EQ(Names(g->GetProxies(true)), Names_{"a"});
  EXPECT_EQ(p->touches.load(), 1);
  p->SetProxies({a.proxy, b.proxy}, false);  // same version: the cache answers
  EXPECT_EQ(Names(g->GetProxies(false)), Names_{"a"});
  EXPECT_EQ(p->touches.load(), 1);
  p->SetProxies({b.proxy});
  EXPECT_EQ(Names(g->GetProxies(false)), Names_{"b"});

  auto x = NewMember("x");
  p->SetProxies({x.proxy});
  EXPECT_EQ(Names(g->GetProxies(false)), Names_{"COMPATIBLE"});
  p->SetProxies({x.proxy, a.proxy}, false);  // an empty build is not cached
  EXPECT_EQ(Names(g->GetProxies(false)), Names_{"a"});
}

TEST(GroupBaseTest, BadPatternIsRefused) {
  GroupBaseOption o;
  // The first part compiles and the second does not, so every backtick-separated part has to be
  // checked.
  o.Filter = "ok`(";
  EXPECT_FALSE(GroupBase::Check(o));
  o.Filter = "a";
  o.ExcludeFilter = "[";
  EXPECT_FALSE(GroupBase::Check(o));
  o.ExcludeFilter = "b";
  EXPECT_TRUE(GroupBase::Check(o));
}

struct FailureFixture {
  ManualClock clock;
  std::atomic<int> triggers{0};
  std::shared_ptr<GroupBase> g;
  FailureFixture() {
    GroupBaseOption o;
    o.Providers = {Provider({NewMember("a")})};
    o.Now = clock.Fn();
    g = Group(o);
  }
  GroupBase::Trigger Trigger() {
    return [this]() -> Task<void> {
      triggers.fetch_add(1);
      co_return;
    };
  }
  void Fail(const std::string& text, AdapterType t = AdapterType::Socks5) {
    g->onDialFailed(t, common::Error(text), Trigger());
  }
};

TEST(GroupBaseTest, FailureWindow) {
  FailureFixture f;
  for (int i = 1; i <= 4; ++i) {
    f.Fail("timeout");
    // The count must arrive before the clock moves, or the failure could be timed a second late.
    // The four failures fall at 0, 1, 2 and 3 s, inside the default window of 5 s and one short of
    // the default limit of 5.
    ASSERT_TRUE(Eventually([&] { return f.g->failedTimes() == i; }));
    f.clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(f.triggers.load(), 0);
  f.Fail("timeout");  // the fifth, 4 s after the first
  ASSERT_TRUE(Eventually([&] { return f.triggers.load() == 1; }));

  FailureFixture late;
  late.Fail("timeout");
  ASSERT_TRUE(Eventually([&] { return late.g->failedTimes() == 1; }));
  late.clock.Advance(std::chrono::seconds(6));
  late.Fail("timeout");  // after the window: resets and is not counted
  ASSERT_TRUE(Eventually([&] { return late.g->failedTimes() == 0; }));
  // The expired window was cleared by the previous failure, so this one opens a new window with a
  // count of 1.
  late.Fail("timeout");
  ASSERT_TRUE(Eventually([&] { return late.g->failedTimes() == 1; }));
  late.g->onDialSuccess();
  EXPECT_EQ(late.g->failedTimes(), 0);
  EXPECT_EQ(late.triggers.load(), 0);
}

TEST(GroupBaseTest, FailuresThatDoNotCountAndRefusal) {
  FailureFixture f;
  for (AdapterType t : {AdapterType::Direct, AdapterType::Reject, AdapterType::RejectDrop,
                        AdapterType::Compatible, AdapterType::Pass}) {
    // This text would start a check at once for a counted type, so the single trigger expected
    // below also shows that these types are ignored.
    f.Fail("connection refused", t);
  }
  f.g->onDialFailed(AdapterType::Socks5, adapter::outbound::ErrNoSupport, f.Trigger());
  f.Fail("dial tcp 127.0.0.1:1: connection refused");  // at once, even as the first failure
  ASSERT_TRUE(Eventually([&] { return f.triggers.load() == 1; }));
  EXPECT_EQ(f.g->failedTimes(), 0);
}

TEST(GroupBaseTest, OneFailureHealthCheckAtATime) {
  auto p = Provider({NewMember("a")});
  auto q = Provider({NewMember("b")});
  // The gate holds p's check open, which keeps the first health check running while the second is
  // tried.
  p->gate = std::make_shared<common::sync::Event>();
  GroupBaseOption o;
  o.Providers = {p, q};
  auto g = Group(o);
  common::Spawn(g->healthCheck());
  // q is checked although p is still held, so the providers are not checked one after another.
  ASSERT_TRUE(Eventually([&] { return p->checks.load() == 1 && q->checks.load() == 1; }));
  Await(g->healthCheck());  // returns at once
  EXPECT_EQ(p->checks.load(), 1);
  p->gate->Set();
  // The running mark is cleared some time after the gate opens, so the call is repeated until one
  // gets through.
  ASSERT_TRUE(Eventually([&] {
    Await(g->healthCheck());
    return p->checks.load() == 2;
  }));
}

TEST(GroupBaseTest, GroupDelayTest) {
  auto a = NewMember("a"), b = NewMember("b");
  GroupBaseOption o;
  o.Providers = {Provider({a, b})};
  auto g = Group(o);
  // One failing member is left out of the result and does not fail the whole test.
  a.out->Fail("down");
  auto r = Await(g->URLTest(Context::Background(), "http://t.test/", {}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->size(), 1u);
  EXPECT_TRUE(r->contains("b"));
  b.out->Fail("down");
  auto none = Await(g->URLTest(Context::Background(), "http://t.test/", {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "get delay: all proxies timeout");
}

}  // namespace
}  // namespace adapter::outboundgroup
