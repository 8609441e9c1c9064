#include "common/structure/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace common::structure {
namespace {

TEST(ValueTest, YamlCoreSchemaTyping) {
  struct Case {
    const char* scalar;
    Value want;
  } cases[] = {
      {"~", nullptr},
      {"null", nullptr},
      {"NULL", nullptr},
      {"''", ""},
      {"'null'", "null"},
      {"true", true},
      {"True", true},
      {"FALSE", false},
      {"tRUE", "tRUE"},
      {"yes", "yes"},
      {"\"true\"", "true"},
      {"42", 42},
      {"-17", -17},
      {"+8", 8},
      {"007", 7},
      {"0x1F", 31},
      {"0o17", 15},
      {"0b11", "0b11"},
      {"-0x10", "-0x10"},
      {"'443'", "443"},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", uint64_t{9223372036854775808u}},
      {"-9223372036854775808", INT64_MIN},
      {"0xFFFFFFFFFFFFFFFF", uint64_t{18446744073709551615u}},
      {"0x1FFFFFFFFFFFFFFFF", "0x1FFFFFFFFFFFFFFFF"},
      {"99999999999999999999", 1e20},
      {"1.5", 1.5},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"6.02E+23", 6.02e23},
      {".inf", INFINITY},
      {"-.Inf", -INFINITY},
      {"1.2.3", "1.2.3"},
      {"1e", "1e"},
      {"!!str 12", "12"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"h2", "h2"},
  };
  for (const auto& c : cases) {
    auto v = ParseYaml(std::string("k: ") + c.scalar);
    ASSERT_TRUE(v.has_value()) << c.scalar << ": " << v.error().Text();
    const Value* got = v->Find("k");
    ASSERT_NE(got, nullptr) << c.scalar;
    EXPECT_EQ(*got, c.want) << c.scalar << " gave " << ToJson(*got).dump() << " (" << got->TypeName() << ")";
  }
  auto nan = ParseYaml("k: .NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->Find("k")->AsFloat()));

  auto empty = ParseYaml("k:");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Find("k")->IsNull());
}

TEST(ValueTest, YamlStructure) {
  auto v = ParseYaml("b: [1, {x: y}]\n2: two\na: &anchor {n: 1}\nc: *anchor\n");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  const Map& m = v->AsMap();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].key, Value("b"));  // document order
  EXPECT_EQ(m[1].key, Value("2"));  // scalar keys are text
  EXPECT_EQ(ToJson(*v->Find("b")).dump(), R"([1,{"x":"y"}])");
  EXPECT_EQ(*v->Find("c"), *v->Find("a"));
  EXPECT_EQ(v->TypeName(), "map[string]interface {}");
  EXPECT_EQ(v->Find("b")->TypeName(), "[]interface {}");
  EXPECT_EQ(v->Find("b")->KindName(), "slice");
}

TEST(ValueTest, YamlErrors) {
  auto dup = ParseYaml("a: 1\nb: 2\na: 3\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "yaml: line 3: mapping key \"a\" already defined");

  EXPECT_FALSE(ParseYaml("a: [1, 2").has_value());

  // Nine levels of nine-fold aliases would expand to hundreds of millions of values.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, prev);
  }
  auto big = ParseYaml(bomb);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "yaml: document too large");
}

TEST(ValueTest, JsonRoundTrip) {
  auto j = nlohmann::json::parse(
      R"({"a":1,"b":-2,"c":18446744073709551615,"d":1.5,"e":"x","f":[true,null],"g":{}})");
  Value v = FromJson(j);
  EXPECT_EQ(v.Find("a")->kind(), Value::Kind::Int);
  EXPECT_EQ(v.Find("c")->kind(), Value::Kind::Uint);
  EXPECT_EQ(v.Find("d")->kind(), Value::Kind::Float);
  EXPECT_EQ(ToJson(v), j);
  EXPECT_EQ(ToJson(Value(Map{{1, "one"}})).dump(), R"({"1":"one"})");
}

}  // namespace
}  // namespace common::structure
