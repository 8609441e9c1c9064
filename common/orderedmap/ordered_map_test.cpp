/*
 * Exercises the ordered map directly and through its YAML and JSON conversions. Most checks
 * compare the marshalled text, which shows order and values at once.
 */
#include "common/orderedmap/ordered_map.h"

#include <gtest/gtest.h>

namespace common::orderedmap {
namespace {

using structure::Value;

TEST(OrderedMapTest, KeepsFirstPositionAndTakesLastValue) {
  ValueMap m;
  EXPECT_FALSE(m.Set("c", Value(1)).has_value());
  m.Set("a", Value(2));
  m.Set("b", Value(3));
  // Setting c again returns the old 1 and leaves c ahead of a and b, as the JSON below shows.
  auto old = m.Set("c", Value(4));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, Value(1));
  EXPECT_EQ(*m.Get("c"), Value(4));
  EXPECT_EQ(m.Get("z"), nullptr);
  EXPECT_EQ(MarshalJSON(std::make_shared<ValueMap>(m)), R"({"c":4,"a":2,"b":3})");
}

TEST(OrderedMapTest, ReadsYamlMappingsOnly) {
  auto doc = structure::ParseYaml("z: 1\ny: [a, b]\nx: {k: v}\n");
  ASSERT_TRUE(doc);
  ValueMap m;
  ASSERT_TRUE(UnmarshalYAML(m, *doc));
  EXPECT_EQ(MarshalJSON(std::make_shared<ValueMap>(m)), R"({"z":1,"y":["a","b"],"x":{"k":"v"}})");

  auto seq = structure::ParseYaml("[a, b]");
  ASSERT_TRUE(seq);
  // The map still holds the earlier pairs, but the node kind is checked before anything is stored;
  // 2 stands for a sequence.
  auto r = UnmarshalYAML(m, *seq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pipeline must contain YAML mapping, has 2");
}

TEST(OrderedMapTest, ReadsJson) {
  ValueMap m;
  // The leading space is skipped before the brace check. The second b replaces 1 with a string yet
  // keeps the place before a, leaving two entries.
  ASSERT_TRUE(UnmarshalJSON(m, R"( {"b": 1, "a": [1, 2], "b": "two"})"));
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_EQ(MarshalJSON(std::make_shared<ValueMap>(m)), R"({"b":"two","a":[1,2]})");

  ValueMap e;
  ASSERT_TRUE(UnmarshalJSON(e, "{}"));
  EXPECT_EQ(MarshalJSON(std::make_shared<ValueMap>(e)), "{}");
  EXPECT_EQ(MarshalJSON(nullptr), "null");
  EXPECT_EQ(Len(nullptr), 0u);

  auto arr = UnmarshalJSON(e, "[1]");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().Text(), "expect JSON object open with '{'");
  // The opening brace passes the first check, so the missing closing one is reported by the
  // parser; the test looks for a fragment of its message.
  auto cut = UnmarshalJSON(e, R"({"a": 1)");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().Text().find("parse error"), std::string::npos) << cut.error().Text();
}

}  // namespace
}  // namespace common::orderedmap
