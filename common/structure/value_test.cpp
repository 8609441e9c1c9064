/*
 * Pins how YAML and JSON text turn into Value trees and how those trees print back as JSON.
 * Parsing and conversion return either a value or an error, so a successful case is checked with
 * has_value before its tree is read. Entries are then looked up with Find, or walked through AsMap
 * where their order matters. The two table tests run their cases through one loop that puts the
 * offending text into the failure message. Inputs that must break a depth or size limit are built
 * in code.
 */
#include "common/structure/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace common::structure {
namespace {

// Each scalar is parsed as the value of "k". Quotes or !!str keep a scalar text, and so does a
// form outside the accepted ones: 0x1F gives 31, but -0x10 stays a string. Integers widen as they
// grow: 9223372036854775807 fits int64, one more needs uint64, and 99999999999999999999 becomes
// the float 1e20, while a hex number too wide for uint64 stays text.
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
  // NaN is unequal to itself as a float, so it is tested with isnan instead of the table's
  // equality.
  auto nan = ParseYaml("k: .NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->Find("k")->AsFloat()));

  // A key with nothing after it is null, unlike '' in the table, which is an empty string.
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
  // The alias must yield a value equal to the anchored one, not a reference by name.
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
  // Each line multiplies the one before by nine: a holds 9 scalars, b 81, c 729, while the text
  // grows by one short line.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, prev);
  }
  auto big = ParseYaml(bomb);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "yaml: document expands to more than 67108864 bytes");

  // Few values, many bytes: one 1 MiB scalar named 100 times.
  std::string wide = "a: &a " + std::string(1 << 20, 'x') + "\nb: [";
  // Each alias counts its full 1 MiB again, so the total passes the 64 MiB limit before the list
  // ends.
  for (int i = 0; i < 100; ++i) wide += "*a, ";
  wide += "*a]\n";
  auto wide_r = ParseYaml(wide);
  ASSERT_FALSE(wide_r.has_value());
  EXPECT_EQ(wide_r.error().Text(), "yaml: document expands to more than 67108864 bytes");

  // The brackets balance, so only the nesting depth can make this fail.
  auto deep = ParseYaml(std::string(1500, '[') + std::string(1500, ']'));
  EXPECT_FALSE(deep.has_value());
}

TEST(ValueTest, YamlMergeKeys) {
  const std::string base =
      "base: &base {type: ss, port: 1, udp: true}\n"
      "other: &other {port: 2, cipher: aes, type: vmess}\n";
  // In the first case the merge offers type, port and udp; port is dropped because it is written
  // out, and the other two land between name and port=9.
  struct Case {
    const char* doc;
    const char* want;  // the entries of "p" in order; empty when an error is expected
  } cases[] = {
      // Written keys win, wherever they stand; merged keys take the merge's place.
      {"p: {name: a, <<: *base, port: 9}", R"(name="a" type="ss" udp=true port=9 )"},
      // In a list the earlier map wins.
      {"p: {<<: [*other, *base]}", R"(port=2 cipher="aes" type="vmess" udp=true )"},
      {"p: {<<: [*base, *other], type: trojan}", R"(port=1 udp=true cipher="aes" type="trojan" )"},
      // An inline map merges too, and merges nest.
      {"n: &n {<<: *base, x: 1}\np: {<<: *n}", R"(type="ss" port=1 udp=true x=1 )"},
      // Keys that are not text are compared too.
      {"p: {[1]: a, <<: {[1]: b, c: d}}", R"([1]="a" c="d" )"},
      // A quoted "<<" is an ordinary key.
      {"p: {'<<': *base}", R"(<<={"port":1,"type":"ss","udp":true} )"},
      {"p: {<<: 1}", ""},
      {"p: {<<: [*base, 2]}", ""},
      {"p: {<<: ~}", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseYaml(base + c.doc);
    // An empty want marks an error case; there is no tree to read, so the loop moves on.
    if (*c.want == 0) {
      ASSERT_FALSE(v.has_value()) << c.doc;
      EXPECT_EQ(v.error().Text(), "yaml: line 3: map merge requires map or sequence of maps as the value")
          << c.doc;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.doc << ": " << v.error().Text();
    const Value* p = v->Find("p");
    ASSERT_NE(p, nullptr) << c.doc;
    std::string got;
    // Walking the map in order makes the position of merged keys part of the check. Every entry
    // ends in a space, hence the trailing one in the expected strings.
    for (const MapEntry& e : p->AsMap())
      got += fmt::format("{}={} ", KeyString(e.key), ToJson(e.value).dump());
    EXPECT_EQ(got, c.want) << c.doc;
  }
  // A key written twice is still an error beside a merge.
  EXPECT_FALSE(ParseYaml(base + "p: {<<: *base, a: 1, a: 2}").has_value());
}

TEST(ValueTest, JsonRoundTrip) {
  // The value of "c" is the largest uint64, too big for int64, so it must come back as Uint while
  // "a" stays Int.
  auto j = nlohmann::json::parse(
      R"({"a":1,"b":-2,"c":18446744073709551615,"d":1.5,"e":"x","f":[true,null],"g":{}})");
  auto r = FromJson(j);
  ASSERT_TRUE(r.has_value());
  const Value& v = *r;
  EXPECT_EQ(v.Find("a")->kind(), Value::Kind::Int);
  EXPECT_EQ(v.Find("c")->kind(), Value::Kind::Uint);
  EXPECT_EQ(v.Find("d")->kind(), Value::Kind::Float);
  EXPECT_EQ(ToJson(v), j);
  // JSON object keys are strings, so the integer key 1 is written as "1".
  EXPECT_EQ(ToJson(Value(Map{{1, "one"}})).dump(), R"({"1":"one"})");

  // The conversion must answer with an error here; unbounded recursion at this depth could exhaust
  // the stack.
  auto deep = nlohmann::json::parse(std::string(100000, '[') + std::string(100000, ']'));
  auto deep_r = FromJson(deep);
  ASSERT_FALSE(deep_r.has_value());
  EXPECT_EQ(deep_r.error().Text(), "json: exceeded max depth of 1000");
  // The limit is inclusive: exactly 1000 levels still convert.
  EXPECT_TRUE(FromJson(nlohmann::json::parse(std::string(1000, '[') + std::string(1000, ']'))).has_value());
}

}  // namespace
}  // namespace common::structure
