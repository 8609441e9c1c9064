/*
 * Checks the single matchers, the automaton and the perfect-hash group, mostly through tables of a
 * text and its expected answer. Matchers are built first and then queried, with Build called
 * between adding and matching where the type has it. Besides matches, the tests pin table sizes,
 * error text and the treatment of bytes outside the alphabet, so changes to the hash layout or
 * symbol table show up here.
 */
#include <gtest/gtest.h>

#include "component/geodata/strmatcher/ac_automaton.h"
#include "component/geodata/strmatcher/matchers.h"
#include "component/geodata/strmatcher/mph_matcher.h"

namespace component::geodata::strmatcher {
namespace {

// The upper-case rows fix the rule that these matchers never fold case, unlike the automaton and
// the name rules of the group.
TEST(Matchers, KindsCompareBytesExactly) {
  struct Case {
    Type type;
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {Type::Full, "example.com", "example.com", true},
      {Type::Full, "example.com", "a.example.com", false},
      {Type::Full, "example.com", "EXAMPLE.COM", false},
      {Type::Substr, "amp", "example.com", true},
      {Type::Substr, "AMP", "example.com", false},
      {Type::Domain, "example.com", "example.com", true},
      {Type::Domain, "example.com", "a.example.com", true},
      {Type::Domain, "example.com", "badexample.com", false},
      {Type::Domain, "example.com", "com", false},
      {Type::Regex, "^ad[0-9]+\\.", "ad12.example", true},
      {Type::Regex, "ex.mple", "www.example.com", true},  // anywhere in the text
      {Type::Regex, "^ad", "AD1.example", false},
  };
  for (const Case& c : cases) {
    auto m = New(c.type, c.pattern);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->Match(c.text), c.want) << (*m)->String() << " on " << c.text;
  }
  const std::pair<Type, const char*> strings[] = {{Type::Full, "full:a"},
                                                  {Type::Substr, "keyword:a"},
                                                  {Type::Domain, "domain:a"},
                                                  {Type::Regex, "regexp:a"}};
  for (const auto& [type, text] : strings) EXPECT_EQ((*New(type, "a"))->String(), text);

  auto bad = New(Type::Regex, "a(b");
  ASSERT_FALSE(bad.has_value());
  // The pattern appears twice because RE2's own message already quotes the offending part and New
  // appends the whole pattern.
  EXPECT_EQ(bad.error().Text(), "error parsing regexp: missing ): a(b: `a(b`");
}

// All three kinds share one automaton, so a keyword hit through a failure link must work while
// names stay bound to the trie path. For "zabx" the reversed walk x, b, a follows "yabx"; the node
// reached fails over to the end of "ab" and therefore carries the keyword mark.
TEST(ACAutomaton, KeywordsAnywhereFailureLinksAndNames) {
  ACAutomaton ac;
  ac.Add("ab", Type::Substr);
  ac.Add("yabx", Type::Substr);
  ac.Add("oo", Type::Substr);
  ac.Add("example.org", Type::Domain);
  ac.Add("only.net", Type::Full);
  ac.Build();
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"zabx", true},  // "ab" reached only through a failure link
      {"food.example", true},
      {"FOOD.EXAMPLE", true},  // letters share a symbol in either case
      {"xyz.c", false},
      {"example.org", true},
      {"a.example.org", true},
      {"badexample.org", false},
      {"only.net", true},
      {"x.only.net", false},
      {"", false},
      {"\xff\x7f\x80.org", false},  // bytes without a symbol of their own read as "a"
      {"\xff\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ac.Match(c.text), c.want) << c.text;

  // Unlisted bytes share the symbol of "a": a keyword "a" is met by them too.
  ACAutomaton a;
  a.Add("a", Type::Substr);
  a.Build();
  EXPECT_TRUE(a.Match("\xe4"));
  EXPECT_TRUE(a.Match("#"));
  EXPECT_FALSE(a.Match("b"));

  // An empty keyword marks the root. The empty text ends there and matches as a whole, and "z" has
  // no edge, falls back to the root and finds the mark.
  ACAutomaton empty_keyword;
  empty_keyword.Add("", Type::Substr);
  empty_keyword.Build();
  EXPECT_TRUE(empty_keyword.Match(""));
  EXPECT_TRUE(empty_keyword.Match("z"));
}

TEST(MphMatcherGroup, TableSizesAndEmptyGroup) {
  EXPECT_EQ(RollingHash(""), 0u);
  EXPECT_EQ(RollingHash("a"), 97u);
  // The last byte goes in first: "b" gives 98, which is multiplied before "a" adds 97.
  EXPECT_EQ(RollingHash("ab"), 98u * 16777619u + 97u);
  struct Case {
    int rules;
    size_t level0, level1;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {4, 1, 8}, {5, 1, 8}, {8, 4, 16}, {16, 8, 32}};
  // Sizes are the powers of two above n/4 and n. Eight rules give 8/4 = 2, so 4 and 16; five give
  // 5/4 = 1, so 1 and 8. Zero rules count as one because of the placeholder.
  for (const Case& c : cases) {
    MphMatcherGroup g;
    for (int i = 0; i < c.rules; ++i) g.AddFullOrDomainPattern("r" + std::to_string(i), Type::Full);
    ASSERT_TRUE(g.Build().has_value());
    EXPECT_EQ(g.Level0Size(), c.level0) << c.rules;
    EXPECT_EQ(g.Level1Size(), c.level1) << c.rules;
    for (int i = 0; i < c.rules; ++i) {
      const std::string r = "r" + std::to_string(i);
      // Lookup needs the rolling hash of exactly this text, as a different one could select
      // another bucket's seed.
      EXPECT_TRUE(g.Lookup(RollingHash(r), r));
    }
  }

  // Without names the table still holds the placeholder, which explains the rule count of 1 and
  // the match on its text.
  MphMatcherGroup only_keywords;
  ASSERT_TRUE(only_keywords.AddPattern("oo", Type::Substr).has_value());
  ASSERT_TRUE(only_keywords.Build().has_value());
  EXPECT_EQ(only_keywords.RuleCount(), 1u);
  EXPECT_EQ(only_keywords.Match("empty___"), std::vector<uint32_t>{1});
  EXPECT_EQ(only_keywords.Match("food.example"), std::vector<uint32_t>{1});
  EXPECT_TRUE(only_keywords.Match("bar.example").empty());
}

TEST(MphMatcherGroup, NamesKeywordsAndExpressions) {
  MphMatcherGroup g;
  ASSERT_EQ(*g.AddPattern("Example.COM", Type::Domain), 1u);  // names are lower-cased
  ASSERT_TRUE(g.AddPattern("exact.net", Type::Full).has_value());
  ASSERT_TRUE(g.AddPattern("exact.net", Type::Full).has_value());  // a repeat replaces the first
  ASSERT_TRUE(g.AddPattern("^ad[0-9]+\\.", Type::Regex).has_value());
  // A rejected expression leaves nothing behind, so the group can still be built and used.
  EXPECT_FALSE(g.AddPattern("(", Type::Regex).has_value());
  ASSERT_TRUE(g.Build().has_value());
  EXPECT_EQ(g.RuleCount(), 3u);  // example.com, .example.com, exact.net
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"example.com", true},
      {"a.b.example.com", true},
      {"badexample.com", false},
      {"exact.net", true},
      {"a.exact.net", false},
      {"ad7.example", true},
      {"EXAMPLE.COM", false},  // Match itself takes the text as given
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!g.Match(c.text).empty(), c.want) << c.text;
  // The same table runs through both query methods, so they can't drift apart unnoticed.
  for (const Case& c : cases) EXPECT_EQ(g.MatchAny(c.text), c.want) << c.text;
}

// Long names take the four-lane path of the hash; every length class must still place and find.
TEST(MphMatcherGroup, EveryHashLengthClass) {
  MphMatcherGroup g;
  std::vector<std::string> names;
  // Lengths 1 to 100 cover the branches of Tail and the block loop. The letter follows the length,
  // so 1 is "b" and 26 is "a" again, and differing lengths keep all names distinct.
  for (size_t len = 1; len <= 100; ++len)
    names.push_back(std::string(len, static_cast<char>('a' + len % 26)));
  for (const auto& n : names) g.AddFullOrDomainPattern(n, Type::Full);
  ASSERT_TRUE(g.Build().has_value());
  for (const auto& n : names) EXPECT_TRUE(!g.Match(n).empty()) << n.size();
  // The stored name of length 40 consists of "o" (40 % 26 = 14), so this one is absent although
  // its length is in use.
  EXPECT_TRUE(g.Match(std::string(40, 'q')).empty());
  // The seed has to change the hash, or trying further seeds in Build could never resolve a
  // collision.
  EXPECT_NE(MemHash("abc", 0), MemHash("abc", 1));
  // Both texts share their first 32 bytes and differ only in length, leaving 1 and 2 bytes for
  // Tail.
  EXPECT_NE(MemHash(std::string(33, 'a'), 0), MemHash(std::string(34, 'a'), 0));
}

}  // namespace
}  // namespace component::geodata::strmatcher
