/*
 * Exercises the url-test group with hand-set delays and a hand-moved clock, so the picks do not
 * depend on real timing. Each member gets its delay from its own stepping clock, while the group
 * reads a separate clock that decides when its stored choice expires. A case measures members,
 * moves the group's clock if the choice should be recomputed, and reads the pick from Now.
 */
#include "adapter/outboundgroup/urltest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/group_testutil.h"
#include "test/kit/clock.h"

namespace adapter::outboundgroup {
namespace {

using adapter::testutil::Await;
using namespace adapter::grouptest;

constexpr char kUrl[] = "http://t.test/";

// Members whose measured delay is whatever the test sets: the delay clock moves by it per reading.
struct TimedMember {
  std::shared_ptr<ScriptedOutbound> out;
  std::shared_ptr<std::atomic<int>> step_ms = std::make_shared<std::atomic<int>>(1);
  std::shared_ptr<adapter::Proxy> proxy;
  explicit TimedMember(std::string name) {
    out = std::make_shared<ScriptedOutbound>(std::move(name), constant::AdapterType::Socks5);
    const testkit::ManualClock<> clock(std::chrono::steady_clock::time_point{});
    auto step = step_ms;
    // The lambda shares the step counter, not the TimedMember, and moves the clock after each
    // reading: with a step of 120, two successive readings are 120 ms apart.
    proxy = NewProxyWithClock(out, [clock, step] {
      const auto now = clock.Now();
      clock.Advance(std::chrono::milliseconds(step->load()));
      return now;
    });
  }
  // Records a test of kUrl with this delay, or a failure for 0.
  void Measure(int ms) const {
    // The step has to be stored before SetAlive, because the recorded delay comes from clock
    // readings that move by it.
    step_ms->store(ms);
    Member m{out, proxy};
    SetAlive(m, kUrl, ms != 0);
  }
};

struct UrlTestFixture {
  ManualClock clock;
  TimedMember a{"a"}, b{"b"}, c{"c"};
  std::shared_ptr<ScriptedProvider> p =
      std::make_shared<ScriptedProvider>("u", constant::VehicleType::Compatible);
  std::shared_ptr<URLTest> g;
  explicit UrlTestFixture(uint16_t tolerance) {
    p->SetProxies({a.proxy, b.proxy, c.proxy});
    GroupCommonOption o;
    o.Name = "u";
    o.URL = kUrl;
    g = std::make_shared<URLTest>(o, std::vector<ProxyProviderPtr>{p},
                                  std::vector<URLTestOption>{urlTestWithTolerance(tolerance)}, clock.Fn());
  }
  // Exactly 10 seconds is enough: fast reuses a choice only while its age is strictly below that.
  void Later() const { clock.Advance(std::chrono::seconds(10)); }
};

TEST(URLTestGroupTest, ToleranceKeepsTheCurrentMember) {
  for (uint16_t tolerance : {50, 0}) {
    UrlTestFixture f(tolerance);
    f.a.Measure(120);
    f.b.Measure(300);
    f.c.Measure(300);
    EXPECT_EQ(f.g->Now(), "a");
    f.b.Measure(100);
    EXPECT_EQ(f.g->Now(), "a");  // within 10 s the stored choice stands
    f.Later();
    // a is at 120 and b at 100: 120 > 100 + 50 is false, so a stays; 120 > 100 + 0 is true, so b
    // takes over.
    EXPECT_EQ(f.g->Now(), tolerance == 50 ? "a" : "b") << tolerance;
  }
}

TEST(URLTestGroupTest, DeadMembersAndFixedChoice) {
  UrlTestFixture f(1000);
  f.a.Measure(100);
  f.b.Measure(50);
  f.c.Measure(200);
  EXPECT_EQ(f.g->Now(), "b");
  f.b.Measure(0);  // the current member dies: switch whatever the tolerance
  f.Later();
  EXPECT_EQ(f.g->Now(), "a");

  ASSERT_TRUE(Await(f.g->Set("c")));  // takes effect at once, though not the fastest
  EXPECT_EQ(f.g->Now(), "c");
  f.c.Measure(0);
  f.Later();
  // c was both fixed and current; now dead, it gives way to a at 100, as b is dead too.
  EXPECT_EQ(f.g->Now(), "a");
  // The fixed name is still reported while its member is dead.
  EXPECT_EQ(nlohmann::json::parse(*f.g->MarshalJSON())["fixed"], "c");

  f.a.Measure(0);
  f.Later();
  EXPECT_EQ(f.g->Now(), "a");  // nobody alive: the first member

  auto err = Await(f.g->Set("zz"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "proxy not exist");
}

TEST(URLTestGroupTest, HealthCheckDropsTheStoredChoice) {
  UrlTestFixture f(0);
  f.a.Measure(100);
  f.b.Measure(200);
  f.c.Measure(300);
  EXPECT_EQ(f.g->Now(), "a");
  f.b.Measure(10);
  EXPECT_EQ(f.g->Now(), "a");
  // The group's clock has not moved since a was stored, so only the check can release that choice.
  Await(f.g->healthCheck());
  EXPECT_EQ(f.p->checks.load(), 1);
  EXPECT_EQ(f.g->Now(), "b");
}

TEST(URLTestGroupTest, DelayTestUsesTheGroupUrlAndUdpFailuresCount) {
  UrlTestFixture f(0);
  // Qualified because the class's own name hides the base method of the same name.
  auto r = Await(f.g->GroupBase::URLTest(Context::Background(), "http://other.test/", {}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->size(), 3u);
  EXPECT_TRUE(f.a.proxy->ExtraDelayHistories().contains(kUrl));
  EXPECT_FALSE(f.a.proxy->ExtraDelayHistories().contains("http://other.test/"));

  // "no support" is never counted; other UDP failures are, unlike in the fallback group.
  auto u = Await(f.g->ListenPacketContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_FALSE(u);
  EXPECT_EQ(f.g->failedTimes(), 0);
  f.a.out->Fail("i/o timeout");
  ASSERT_FALSE(
      Await(f.g->ListenPacketContext(Context::Background(), std::make_shared<constant::Metadata>())));
  // The failure count is polled, as it need not have risen by the time the call returns.
  ASSERT_TRUE(Eventually([&] { return f.g->failedTimes() == 1; }));
}

}  // namespace
}  // namespace adapter::outboundgroup
