/*
 * Tests how domains are split into labels and how DomainTrie ranks, stores and lists its patterns.
 * Search gives a node or null; the lookup tables write null as 0, so the values stored for them
 * are never 0.
 */
#include "component/trie/domain.h"

#include <gtest/gtest.h>

#include <set>

namespace component::trie {
namespace {

TEST(ValidAndSplitDomainTest, Table) {
  struct Case {
    std::string_view in;
    bool ok;
    std::vector<std::string> labels;
  };
  // A leading dot is accepted and gives an empty first label, while an empty label further on is
  // refused. Spaces are refused at the ends only, and that includes multi-byte ones. Some literals
  // are split in two because a following "a" or "B" would be read as another hex digit of the
  // escape.
  const Case cases[] = {
      {"", false, {}},
      {"a.b.", false, {}},
      {" a.b", false, {}},
      {"a.b ", false, {}},
      {"a.b\xc2\xa0", false, {}},  // trailing no-break space
      {"\xe3\x80\x80" "a.b", false, {}},  // leading ideographic space
      {"a..b", false, {}},
      {"WWW.Example.COM", true, {"www", "example", "com"}},
      {".d.t", true, {"", "d", "t"}},
      {"+.d.t", true, {"+", "d", "t"}},
      {"a b_c.*.t", true, {"a b_c", "*", "t"}},
      {"\xc3\x84" "B.t", true, {"\xc3\xa4" "b", "t"}},
      {"x", true, {"x"}},
  };
  for (const Case& c : cases) {
    auto got = ValidAndSplitDomain(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.labels) << c.in;
    }
  }
}

TEST(DomainTrieTest, InvalidPatternIsRefused) {
  DomainTrie<int> t;
  for (std::string_view p : {"", "a.", " a", "a ", "a..b"}) {
    auto r = t.Insert(p, 1);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().Text(), "invalid domain");
  }
  // A refused pattern must leave nothing behind, not even nodes for its valid labels.
  EXPECT_TRUE(t.IsEmpty());
}

// The precedence table: exact label, then "*", then the subdomain mark, at every level.
TEST(DomainTrieTest, PrecedenceTable) {
  DomainTrie<char> t;
  ASSERT_TRUE(t.Insert("w.d.t", 'A'));
  ASSERT_TRUE(t.Insert("*.d.t", 'B'));
  ASSERT_TRUE(t.Insert("+.d.t", 'C'));
  ASSERT_TRUE(t.Insert("+.t", 'D'));
  // The same table runs before and after Optimize, which may change the layout but no answer.
  for (bool optimized : {false, true}) {
    if (optimized) t.Optimize();
    // In "x.w.d.t" the exact "w" has nothing below it and "*" takes just one label, so the search
    // falls back to "+.d.t" and gives C. "o.t" finds only "+.t" and gives D.
    const std::pair<std::string_view, char> cases[] = {
        {"w.d.t", 'A'}, {"m.d.t", 'B'}, {"a.m.d.t", 'C'}, {"x.w.d.t", 'C'},
        {"d.t", 'C'},   {"o.t", 'D'},   {"t", 'D'},       {"u", 0},
        {"W.D.T", 'A'}, {".d.t", 0},
    };
    for (auto [name, want] : cases) {
      const Node<char>* n = t.Search(name);
      EXPECT_EQ(n == nullptr ? 0 : n->Data(), want) << name << (optimized ? " (optimized)" : "");
    }
  }
}

TEST(DomainTrieTest, ExactPathWinsOverWildcard) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("+.a.x", 1));
  ASSERT_TRUE(t.Insert("c.b.*.x", 2));
  // Both patterns fit this name. Reading from the right, the exact "a" is tried before "*", so
  // "+.a.x" wins although "c.b.*.x" spells out more labels.
  EXPECT_EQ(t.Search("c.b.a.x")->Data(), 1);
  EXPECT_EQ(t.Search("c.b.z.x")->Data(), 2);
}

TEST(DomainTrieTest, PatternForms) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("*.d.t", 1));
  ASSERT_TRUE(t.Insert("+.p.t", 2));
  ASSERT_TRUE(t.Insert(".s.t", 3));
  ASSERT_TRUE(t.Insert("UP.T", 4));
  ASSERT_TRUE(t.Insert("up.t", 5));  // same pattern again: the later value
  const std::pair<std::string_view, int> cases[] = {
      {"m.d.t", 1}, {"d.t", 0}, {"a.m.d.t", 0}, {"p.t", 2}, {"a.m.p.t", 2},
      {"a.m.s.t", 3}, {"s.t", 0}, {"up.t", 5}, {"Up.T", 5},
  };
  for (auto [name, want] : cases) {
    const Node<int>* n = t.Search(name);
    EXPECT_EQ(n == nullptr ? 0 : n->Data(), want) << name;
  }
}

TEST(DomainTrieTest, LonePlusMatchesEveryName) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("+", 9));
  EXPECT_FALSE(t.IsEmpty());
  for (std::string_view name : {"a", "a.b", "x.y.z"}) {
    ASSERT_NE(t.Search(name), nullptr) << name;
    EXPECT_EQ(t.Search(name)->Data(), 9);
  }
}

TEST(DomainTrieTest, ForeachWritesPatternsOut) {
  DomainTrie<int> t;
  for (std::string_view p : {"a.b.c", "*.x.c", "+.d.c", ".e.c", "c"}) ASSERT_TRUE(t.Insert(p, 0));
  std::multiset<std::string> got;
  t.Foreach([&](std::string_view p) { return got.emplace(p), true; });
  // Five patterns give six entries: "+.d.c" comes out as "d.c" and "+.d.c", and ".e.c" is written
  // as "+.e.c". The multiset ignores order but would show a pattern reported twice.
  EXPECT_EQ(got, (std::multiset<std::string>{"a.b.c", "*.x.c", "d.c", "+.d.c", "+.e.c", "c"}));
}

}  // namespace
}  // namespace component::trie
