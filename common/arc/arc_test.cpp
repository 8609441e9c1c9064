#include "common/arc/arc.h"

#include <gtest/gtest.h>

#include <string>

namespace common::arc {
namespace {

using Clock = std::chrono::system_clock;
const Clock::time_point kExp = Clock::time_point(std::chrono::seconds(2000));

struct Step {
  char op;  // s: SetWithExpire, g: Get (value wanted, 0 when not found), c: Clear
  std::string key;
  int value;
  int64_t p_after;
  int64_t len_after;
};

void RunSteps(ARC<std::string, int>& c, const std::vector<Step>& steps) {
  int n = 0;
  for (const Step& s : steps) {
    ++n;
    if (s.op == 's') {
      c.SetWithExpire(s.key, s.value, kExp);
    } else if (s.op == 'g') {
      auto [v, ok] = c.Get(s.key);
      EXPECT_EQ(ok, s.value != 0) << "step " << n << " get " << s.key;
      EXPECT_EQ(v, s.value) << "step " << n << " get " << s.key;
    } else {
      c.Clear();
    }
    EXPECT_EQ(c.P(), s.p_after) << "step " << n;
    EXPECT_EQ(c.Len(), s.len_after) << "step " << n;
  }
}

TEST(ARCTest, Sequences) {
  struct Case {
    const char* name;
    int64_t size;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"full t1 forgets its oldest",
       2,
       {{'s', "a", 1, 0, 1},
        {'s', "b", 2, 0, 2},
        {'s', "c", 3, 0, 2},
        {'g', "a", 0, 0, 2},
        // a is not a ghost: storing it again does not move p.
        {'s', "a", 4, 0, 2},
        {'g', "a", 4, 0, 2}}},
      {"ghosts move p both ways",
       2,
       {{'s', "a", 1, 0, 1},
        {'s', "b", 2, 0, 2},
        {'g', "b", 2, 0, 2},
        {'s', "c", 3, 0, 2},  // a becomes a ghost in b1
        {'s', "a", 5, 1, 2},  // b1 hit: p up, b becomes a ghost in b2
        {'g', "a", 5, 1, 2},
        {'g', "b", 0, 0, 1},  // b2 hit: p down, c becomes a ghost in b1
        {'s', "b", 6, 0, 2},
        {'g', "b", 6, 0, 2},
        {'g', "c", 0, 1, 1}}},
      {"clear forgets ghosts",
       2,
       {{'s', "a", 1, 0, 1},
        {'s', "b", 2, 0, 2},
        {'g', "b", 2, 0, 2},
        {'s', "c", 3, 0, 2},
        {'c', "", 0, 0, 0},
        {'s', "a", 7, 0, 1},
        {'g', "a", 7, 0, 1}}},
      {"capacity 0", 0, {{'s', "a", 1, 0, 1}, {'s', "b", 2, 0, 2}, {'g', "a", 1, 0, 2}, {'s', "a", 3, 0, 2}}},
      {"negative capacity",
       -5,
       {{'s', "a", 1, 0, 1}, {'g', "a", 1, 0, 1}, {'s', "b", 2, 0, 2}, {'g', "x", 0, 0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ARC<std::string, int> cache(WithSize{c.size});
    RunSteps(cache, c.steps);
  }
}

// A capacity of 0 or below, or none given, still bounds the values held and the ghosts remembered.
TEST(ARCTest, CapacityOfZeroOrBelowIsTheDefault) {
  const int n = 3 * DefaultSize;
  auto fill = [n](ARC<int, int>& c) {
    for (int i = 0; i < n; ++i) {
      c.SetWithExpire(i, i, kExp);
      if (i % 3 == 0) c.Get(i);  // some requested twice, so both sides and their ghosts are in play
    }
  };
  for (int64_t size : {int64_t{0}, int64_t{-5}}) {
    ARC<int, int> c(WithSize{size});
    fill(c);
    EXPECT_EQ(c.Len(), DefaultSize) << size;
    EXPECT_LE(c.P(), DefaultSize) << size;
    EXPECT_TRUE(c.Get(n - 1).second) << size;
  }
  ARC<int, int> unset;
  fill(unset);
  EXPECT_EQ(unset.Len(), DefaultSize);
}

TEST(ARCTest, ExpiryIsReportedNotEnforced) {
  ARC<std::string, std::string> c(WithSize{4});
  auto past = Clock::time_point(std::chrono::seconds(100)) + std::chrono::milliseconds(900);
  c.SetWithExpire("a", "v", past);
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, "v");
  EXPECT_EQ(exp, Clock::time_point(std::chrono::seconds(100)));
  auto [nv, nexp, nok] = c.GetWithExpire("missing");
  EXPECT_FALSE(nok);
}

}  // namespace
}  // namespace common::arc
