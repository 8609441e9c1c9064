/*
 * Checks the rule wrapper against a scripted rule, and the atomic timestamp against fixed texts.
 * Most wrapper tests share a fixture whose clock moves one second per reading, so an expected time
 * also tells how many answers were stamped up to then; the concurrent one runs a single wrapper
 * from several threads on the system clock instead. The timestamp test switches the TZ variable of
 * the whole process, because the text is written in local time.
 */
#include "rules/wrapper/wrapper.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>
#include <vector>

namespace rules::wrapper {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// A rule with a scripted answer that counts how often it is asked.
class Scripted final : public constant::Rule {
 public:
  std::string Adapter() const override { return "proxy"; }
  std::pair<bool, std::string> Match(constant::Metadata&, const constant::RuleMatchHelper& helper) override {
    // The counter and the answer are atomic because the concurrency test calls this from several
    // threads at once.
    asked.fetch_add(1);
    // Plays a rule that needs an address, so a test can see from the callback whether a lookup was
    // triggered. An empty callback is skipped.
    if (helper.ResolveIP) helper.ResolveIP();
    return {answer.load(), "proxy"};
  }
  std::string Payload() const override { return "a.test"; }
  std::vector<std::string> ProviderNames() const override { return {"set"}; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }
  std::atomic<bool> answer{true};
  std::atomic<int> asked{0};
};

// The rule is declared before the wrapper because members are initialised in that order. Two
// lambdas capture `this`, so a Fixture must stay where it was built.
struct Fixture {
  std::shared_ptr<Scripted> rule = std::make_shared<Scripted>();
  TimePoint clock = TimePoint(1'800'000'000s);
  RuleWrapper wrapper{rule, [this] {
                        // Steps before returning: the first stamp is 1'800'000'001, not the start
                        // value.
                        clock += 1s;
                        return clock;
                      }};
  constant::Metadata m;
  int resolves = 0;
  constant::RuleMatchHelper helper{[this] { ++resolves; }, nullptr, nullptr};
};

TEST(RuleWrapperTest, CountsHitsAndMissesWithTheirTimes) {
  Fixture f;
  EXPECT_EQ(f.wrapper.HitCount(), 0u);
  EXPECT_EQ(f.wrapper.MissCount(), 0u);
  EXPECT_EQ(f.wrapper.HitAt(), TimePoint());  // the Unix epoch
  EXPECT_EQ(f.wrapper.MissAt(), TimePoint());

  EXPECT_EQ(f.wrapper.Match(f.m, f.helper), (std::pair<bool, std::string>{true, "proxy"}));
  f.rule->answer = false;
  EXPECT_FALSE(f.wrapper.Match(f.m, f.helper).first);
  EXPECT_FALSE(f.wrapper.Match(f.m, f.helper).first);
  EXPECT_EQ(f.wrapper.HitCount(), 1u);
  EXPECT_EQ(f.wrapper.MissCount(), 2u);
  // Three answers took three clock readings: the hit got ...001, the misses ...002 and ...003, and
  // the later miss replaced the earlier one.
  EXPECT_EQ(f.wrapper.HitAt(), TimePoint(1'800'000'001s));
  EXPECT_EQ(f.wrapper.MissAt(), TimePoint(1'800'000'003s));
  EXPECT_EQ(f.resolves, 3);  // the helper reached the wrapped rule

  EXPECT_EQ(f.wrapper.Adapter(), "proxy");
  EXPECT_EQ(f.wrapper.Payload(), "a.test");
  EXPECT_EQ(f.wrapper.RuleType(), constant::RuleType::DomainSuffix);
  EXPECT_EQ(f.wrapper.ProviderNames(), std::vector<std::string>{"set"});
  EXPECT_EQ(f.wrapper.Unwrap(), f.rule);
}

// The dispatcher asks a rule again once a lazily looked-up address is known; only that answer counts.
TEST(RuleWrapperTest, ProvisionalAnswersAreNotCounted) {
  Fixture f;
  bool pending = true;
  // A copy, so that the fixture's own helper keeps its callbacks unchanged.
  auto helper = f.helper;
  helper.ResolvePending = [&pending] { return pending; };
  EXPECT_TRUE(f.wrapper.Match(f.m, helper).first);
  EXPECT_EQ(f.wrapper.HitCount(), 0u);
  EXPECT_EQ(f.wrapper.MissCount(), 0u);
  // Still the epoch: a provisional answer is returned to the caller but leaves no stamp either.
  EXPECT_EQ(f.wrapper.HitAt(), TimePoint());
  pending = false;
  EXPECT_TRUE(f.wrapper.Match(f.m, helper).first);
  EXPECT_EQ(f.wrapper.HitCount(), 1u);
  EXPECT_EQ(f.wrapper.MissCount(), 0u);
}

TEST(RuleWrapperTest, DisabledNeverAsksTheRule) {
  Fixture f;
  f.wrapper.Match(f.m, f.helper);
  f.wrapper.SetDisabled(true);
  EXPECT_TRUE(f.wrapper.IsDisabled());
  for (bool answer : {true, false}) {
    // With the rule set to match, a false result can come only from the switch. With it set to
    // miss, the result proves nothing, and the unchanged counts below do.
    f.rule->answer = answer;
    EXPECT_FALSE(f.wrapper.Match(f.m, f.helper).first);
  }
  EXPECT_EQ(f.rule->asked.load(), 1);
  EXPECT_EQ(f.resolves, 1);  // no lookup on behalf of a disabled rule
  EXPECT_EQ(f.wrapper.HitCount(), 1u);
  EXPECT_EQ(f.wrapper.MissCount(), 0u);
  EXPECT_EQ(f.wrapper.HitAt(), TimePoint(1'800'000'001s));
  EXPECT_EQ(f.wrapper.MissAt(), TimePoint());

  f.wrapper.SetDisabled(false);
  f.rule->answer = true;
  EXPECT_TRUE(f.wrapper.Match(f.m, f.helper).first);
  // The counts survive switching off and on: one hit before, one after.
  EXPECT_EQ(f.wrapper.HitCount(), 2u);
}

TEST(RuleWrapperTest, ConcurrentMatchesLoseNoCount) {
  auto rule = std::make_shared<Scripted>();
  // Built without a clock, so it reads the system clock; the fixture's clock is a plain variable
  // and would be a data race here.
  RuleWrapper wrapper(rule);
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      constant::Metadata m;
      // The empty helper has no pending check, so each answer is final and counted.
      for (int i = 0; i < kEach; ++i) wrapper.Match(m, {});
    });
  }
  // Stores the value already there: the write races with the matches on purpose, yet turns none of
  // them away, which keeps the expected total exact.
  for (int i = 0; i < 100; ++i) wrapper.SetDisabled(false);  // the controller meanwhile
  for (auto& t : threads) t.join();
  // 4 threads times 5000 matches: 20000 hits, with none lost to overlapping increments.
  EXPECT_EQ(wrapper.HitCount(), static_cast<uint64_t>(kThreads * kEach));
  EXPECT_GT(wrapper.HitAt(), TimePoint());
}

// Sets TZ for one scope.
class ZoneScope {
 public:
  // The environment belongs to the whole process, so no other thread may be reading it or
  // converting local times while a scope begins or ends.
  explicit ZoneScope(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ value at once.
    tzset();
  }
  ~ZoneScope() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(AtomicTimeTest, TextForms) {
  // The tests need a system clock with nanosecond ticks: with coarser ones, TimePoint(1ns) below
  // would not compile.
  const TimePoint instant = TimePoint(1'797'669'000s) + 500ms;  // 2026-12-19T08:30:00.5Z
  AtomicTime t;
  {
    ZoneScope utc("UTC0");
    EXPECT_EQ(t.MarshalText(), "1970-01-01T00:00:00Z");
    t.Store(instant);
    EXPECT_EQ(t.MarshalText(), "2026-12-19T08:30:00.5Z");
    t.Store(instant + 123ns);
    EXPECT_EQ(t.MarshalText(), "2026-12-19T08:30:00.500000123Z");
  }
  {
    ZoneScope east("XXX-01:30");  // POSIX: 1:30 east of UTC
    // 08:30 UTC plus 1:30 gives 10:00 on the local clock; the stored instant is the same as above.
    t.Store(instant);
    EXPECT_EQ(t.MarshalText(), "2026-12-19T10:00:00.5+01:30");
  }

  // `want` counts only when `ok` is true. The first three rows name one instant through different
  // offsets: 10:00 less 1:30 and 03:30 plus 5:00 are both 08:30 UTC.
  struct Case {
    const char* text;
    bool ok;
    TimePoint want;
  };
  const Case cases[] = {
      {"2026-12-19T08:30:00.5Z", true, instant},
      {"2026-12-19T10:00:00.500000000+01:30", true, instant},
      {"2026-12-19T03:30:00.5-05:00", true, instant},
      {"2024-02-29T00:00:00Z", true, TimePoint(1'709'164'800s)},
      {"1970-01-01T00:00:00.000000001Z", true, TimePoint(1ns)},
      {"2026-02-29T00:00:00Z", false, {}},
      {"2026-13-01T00:00:00Z", false, {}},
      {"2026-12-19T24:00:00Z", false, {}},
      {"2026-12-19T08:60:00Z", false, {}},
      {"2026-12-19 08:30:00Z", false, {}},
      {"2026-12-19t08:30:00Z", false, {}},
      {"2026-12-19T08:30:00", false, {}},
      {"2026-12-19T08:30:00.Z", false, {}},
      {"2026-12-19T08:30:00.1234567890Z", false, {}},
      {"2026-12-19T08:30:00+1:00", false, {}},
      {"2026-12-19T08:30:00+01:00x", false, {}},
      {"9999-12-31T23:59:59Z", false, {}},  // beyond 64-bit nanoseconds
      {"", false, {}},
  };
  for (const Case& c : cases) {
    AtomicTime got;
    // A preset that no row expects, so a failed parse that wrote anything, even zero, would show.
    got.Store(TimePoint(42s));
    auto r = got.UnmarshalText(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    EXPECT_EQ(got.Load(), c.ok ? c.want : TimePoint(42s)) << c.text;  // bad input stores nothing
    if (!c.ok) {
      EXPECT_TRUE(r.error().Text().starts_with("parsing time ")) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace rules::wrapper
