/*
 * Drives LruCache through scripted steps and direct calls; where time matters, the clock moves
 * only when a test adds to it, so expiry is exact to the second. Sequences runs a table of cases
 * through RunSteps, each with a fresh clock and cache. The other tests cover what a step cannot
 * express, such as reported expiry times, callbacks, computed values and copying.
 */
#include "common/lru/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common::lru {
namespace {

using Clock = std::chrono::system_clock;

// The option captures this, so the clock must outlive the cache and stay at the same address;
// tests declare it before the cache for that reason.
struct FakeClock {
  int64_t now = 1000;
  WithClock Option() {
    return WithClock{[this] { return now; }};
  }
};

// One step of a scripted sequence: advance the clock, then run an operation and check its answer.
struct Step {
  int64_t advance;
  char op;  // s: Set, g: Get, x: Exist, d: Delete
  std::string key;
  int value;  // stored by s; wanted from g (0 when not found)
  bool found;
};

// A failed check does not stop the script, so one wrong step can make later ones fail too. Steps s
// and d check nothing themselves; a later g or x shows their effect. Of these two, x looks without
// reordering or dropping, while g can do both.
void RunSteps(LruCache<std::string, int>& c, FakeClock& clock, const std::vector<Step>& steps) {
  int n = 0;
  for (const Step& s : steps) {
    ++n;
    clock.now += s.advance;
    switch (s.op) {
      case 's':
        c.Set(s.key, s.value);
        break;
      case 'd':
        c.Delete(s.key);
        break;
      case 'x':
        EXPECT_EQ(c.Exist(s.key), s.found) << "step " << n;
        break;
      case 'g': {
        auto [v, ok] = c.Get(s.key);
        EXPECT_EQ(ok, s.found) << "step " << n << " key " << s.key;
        EXPECT_EQ(v, s.value) << "step " << n << " key " << s.key;
        break;
      }
    }
  }
}

TEST(LruCacheTest, Sequences) {
  struct Case {
    const char* name;
    int64_t age, size;
    bool stale, update_age;
    std::vector<Step> steps;
  };
  // Times count from 1000. With update_age, the hits at 1006, 1012 and 1018 move the expiry to
  // 1016, 1022 and 1028, and the last lookup at exactly 1028 misses because an entry is expired
  // once the clock reaches its expiry. In the sweep case a expires at 1010 and b at 1015, so
  // storing c at 1011 drops a and stops at b.
  const std::vector<Case> cases = {
      {"size bound drops least recently used",
       0,
       2,
       false,
       false,
       {{0, 's', "a", 1, 0},
        {0, 's', "b", 2, 0},
        {0, 'g', "a", 1, true},
        {0, 's', "c", 3, 0},
        {0, 'g', "b", 0, false},
        {0, 'g', "a", 1, true},
        {0, 'g', "c", 3, true}}},
      {"replacing does not count against the bound",
       0,
       2,
       false,
       false,
       {{0, 's', "a", 1, 0},
        {0, 's', "b", 2, 0},
        {0, 's', "a", 5, 0},
        {0, 's', "c", 3, 0},
        {0, 'g', "a", 5, true},
        {0, 'g', "b", 0, false}}},
      {"age expires lazily",
       10,
       0,
       false,
       false,
       {{0, 's', "a", 1, 0},
        {9, 'g', "a", 1, true},
        {1, 'x', "a", 0, true},
        {0, 'g', "a", 0, false},
        {0, 'x', "a", 0, false}}},
      {"update age on get",
       10,
       0,
       false,
       true,
       {{0, 's', "a", 1, 0},
        {6, 'g', "a", 1, true},
        {6, 'g', "a", 1, true},
        {6, 'g', "a", 1, true},
        {10, 'g', "a", 0, false}}},
      {"stale return keeps expired entries",
       10,
       0,
       true,
       false,
       {{0, 's', "a", 1, 0},
        {0, 's', "b", 2, 0},
        {50, 'g', "a", 1, true},
        {0, 's', "c", 3, 0},
        {0, 'g', "b", 2, true}}},
      {"sweep from the old end stops at the first live entry",
       10,
       0,
       false,
       false,
       {{0, 's', "a", 1, 0},
        {5, 's', "b", 2, 0},
        {6, 's', "c", 3, 0},
        {0, 'x', "a", 0, false},
        {0, 'x', "b", 0, true}}},
      {"age of 0 or below means no expiry",
       -1,
       -1,
       false,
       false,
       {{0, 's', "a", 1, 0},
        {0, 's', "b", 2, 0},
        {0, 's', "c", 3, 0},
        {100000, 'g', "a", 1, true},
        {0, 'g', "b", 2, true}}},
      {"delete", 0, 0, false, false, {{0, 's', "a", 1, 0}, {0, 'd', "a", 0, 0}, {0, 'g', "a", 0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    LruCache<std::string, int> cache(WithAge{c.age}, WithSize{c.size}, WithStale{c.stale}, clock.Option());
    // WithUpdateAgeOnGet has no off value, so a second cache carries it and update_age picks which
    // one runs. It is built without WithStale, so a case cannot combine the two flags.
    LruCache<std::string, int> renewing(WithAge{c.age}, WithSize{c.size}, WithUpdateAgeOnGet{},
                                        clock.Option());
    RunSteps(c.update_age ? renewing : cache, clock, c.steps);
  }
}

// A configured size of 0 or below still bounds the cache; only a cache given no size is unbounded.
TEST(LruCacheTest, SizeOfZeroOrBelowIsTheDefaultBound) {
  // n is 8195, so the keys run from 0 to 8194. Keys 4099 to 8194 remain under the bound of 4096; n
  // - 1 - DefaultSize is 4098, the newest key dropped.
  const int64_t n = 2 * DefaultSize + 3;
  for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{-4096}}) {
    LruCache<int64_t, int64_t> c(WithSize{size});
    for (int64_t i = 0; i < n; ++i) c.Set(i, i);
    EXPECT_EQ(c.Len(), static_cast<size_t>(DefaultSize)) << size;
    EXPECT_TRUE(c.Exist(n - 1)) << size;
    EXPECT_FALSE(c.Exist(n - 1 - DefaultSize)) << size;
  }
  LruCache<int64_t, int64_t> unbounded;
  for (int64_t i = 0; i < n; ++i) unbounded.Set(i, i);
  EXPECT_EQ(unbounded.Len(), static_cast<size_t>(n));
}

TEST(LruCacheTest, ExistDoesNotTouchOrder) {
  FakeClock clock;
  LruCache<std::string, int> c(WithSize{2}, clock.Option());
  c.Set("a", 1);
  c.Set("b", 2);
  EXPECT_TRUE(c.Exist("a"));
  // Had Exist counted as a use, b would be the oldest here and a would survive.
  c.Set("c", 3);
  EXPECT_FALSE(c.Exist("a"));
}

TEST(LruCacheTest, ExpiryIsReportedAndEnforcedOnlyWithAge) {
  FakeClock clock;
  LruCache<std::string, int> no_age(clock.Option());
  // The time is 900.7 seconds, stored as 900. It is already past, yet the entry is found, since a
  // cache without a maximum age does not enforce expiry.
  auto past = Clock::time_point(std::chrono::seconds(clock.now - 100)) + std::chrono::milliseconds(700);
  no_age.SetWithExpire("a", 1, past);
  auto [v, exp, ok] = no_age.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(exp, Clock::time_point(std::chrono::seconds(clock.now - 100)));  // whole seconds

  LruCache<std::string, int> stale(WithAge{10}, WithStale{true}, clock.Option());
  stale.Set("a", 1);
  clock.now += 30;
  auto [sv, sexp, sok] = stale.GetWithExpire("a");
  EXPECT_TRUE(sok);
  EXPECT_EQ(sexp, Clock::time_point(std::chrono::seconds(clock.now - 20)));
}

TEST(LruCacheTest, GetOrStoreAndCompute) {
  FakeClock clock;
  LruCache<int, std::string> c(clock.Option());
  int made = 0;
  auto make = [&] { return ++made, std::string("v"); };
  EXPECT_EQ(c.GetOrStore(1, make), std::make_pair(std::string("v"), false));
  EXPECT_EQ(c.GetOrStore(1, make), std::make_pair(std::string("v"), true));
  EXPECT_EQ(made, 1);

  auto del = [](const std::string&, bool) { return std::pair<std::string, bool>("", true); };
  // Asking to delete a missing key stores nothing and reports false.
  EXPECT_EQ(c.Compute(2, del), std::make_pair(std::string(), false));
  EXPECT_FALSE(c.Exist(2));
  auto append = [](const std::string& old, bool found) {
    return std::pair<std::string, bool>(old + (found ? "+" : "new"), false);
  };
  EXPECT_EQ(c.Compute(2, append), std::make_pair(std::string("new"), true));
  EXPECT_EQ(c.Compute(2, append), std::make_pair(std::string("new+"), true));
  EXPECT_EQ(c.Compute(2, del), std::make_pair(std::string(), false));
  EXPECT_FALSE(c.Exist(2));
}

TEST(LruCacheTest, EvictCallbackAndCloneTo) {
  FakeClock clock;
  std::vector<std::string> evicted;
  LruCache<std::string, int> c(WithSize{2}, WithAge{10}, clock.Option(),
                               WithEvict{[&](const std::string& k, const int&) { evicted.push_back(k); }});
  c.Set("a", 1);
  c.Set("b", 2);
  c.Set("c", 3);  // size bound: a
  c.Delete("b");  // delete: b
  clock.now += 10;
  EXPECT_FALSE(c.Get("c").second);  // expiry: c
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "b", "c"}));

  // x and y are stored at 1010 and 1013, so they expire at 1020 and 1023; the lookup below
  // reorders them but renews neither.
  c.Set("x", 1);
  clock.now += 3;
  c.Set("y", 2);
  c.Get("x");  // order of use: y, x
  LruCache<std::string, int> other(WithSize{1}, clock.Option());
  other.Set("old", 0);
  c.CloneTo(other);
  EXPECT_FALSE(other.Exist("old"));
  EXPECT_EQ(other.Len(), 2u);  // the bound is not applied while copying
  EXPECT_EQ(std::get<1>(other.GetWithExpire("x")), std::get<1>(c.GetWithExpire("x")));
  // Storing a new key drops one entry for the bound, so three entries become two although the
  // bound is 1.
  other.Set("z", 3);  // the next store applies other's bound, dropping the least recent first
  EXPECT_EQ(other.Len(), 2u);
  EXPECT_FALSE(other.Exist("y"));
  c.Clear();
  EXPECT_EQ(evicted.size(), 3u);  // Clear and CloneTo make no callbacks
}

}  // namespace
}  // namespace common::lru
