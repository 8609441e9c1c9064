#include "component/wildcard/wildcard.h"

#include <gtest/gtest.h>

namespace component::wildcard {
namespace {

TEST(WildcardTest, Match) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"abc", "abc", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*.site.test", "a.site.test", true},
      {"*.site.test", "site.test", false},
      {"*.site.test", "a.b.site.test", true},
      // The scan must backtrack to the last star, not give up at the first partial match.
      {"*ab*ab", "xabyabab", true},
      {"a*b*c", "abxbc", true},
      {"a*b*c", "abxb", false},
      {"ab**", "ab", true},
      {"?", "", false},
      {"A*", "abc", false},  // byte-exact: folding is the caller's
      {"c:\\program files\\*", "c:\\program files\\app\\x.exe", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Match(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

// Many stars against a long non-matching name stay fast (no exponential backtracking).
TEST(WildcardTest, ManyStarsStayLinearEnough) {
  std::string pattern;
  for (int i = 0; i < 50; ++i) pattern += "*a";
  pattern += "b";
  EXPECT_FALSE(Match(pattern, std::string(5000, 'a')));
}

}  // namespace
}  // namespace component::wildcard
