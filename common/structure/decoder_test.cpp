/*
 * Fills small described records from Value trees and checks both the stored fields and the text of
 * the errors. Input comes from a fixture, from inline YAML or from a Value built by hand; it
 * passes through a decoder's Decode() into a record, whose fields are then compared directly or
 * through a Json() snapshot. Error wording is compared literally, spelling and comma joins
 * included, so rewording a message in the decoder breaks tests here. Several tests also inspect
 * the record after a failure, which pins how far decoding goes on once one field has failed.
 */
#include "common/structure/decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/netip.h"
#include "test/kit/testdata.h"

namespace common::structure {
namespace {

struct BasicOption {
  std::string Interface;
  std::optional<int> RoutingMark;
  static void Describe(Fields<BasicOption>& f) {
    f.Field("Interface", &BasicOption::Interface, R"(proxy:"interface-name,omitempty" group:"-")")
        .Field("RoutingMark", &BasicOption::RoutingMark, R"(proxy:"routing-mark,omitempty" group:"-")");
  }
};

// Reached through TestProxy's optional WSOpts, so it is created only when the input holds a
// non-null ws-opts entry.
struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  uint32_t MaxEarlyData = 0;
  static void Describe(Fields<WSOptions>& f) {
    f.Field("Path", &WSOptions::Path, R"(proxy:"path,omitempty")")
        .Field("Headers", &WSOptions::Headers, R"(proxy:"headers,omitempty")")
        .Field("MaxEarlyData", &WSOptions::MaxEarlyData, R"(proxy:"max-early-data,omitempty")");
  }
};

// Server and ALPN start non-empty so that a key left out can be told from one that was decoded. A
// list replaces the default instead of extending it: alpn given as [a] leaves {a}, not {h2, a},
// while an absent or null alpn keeps {h2}.
struct TestProxy : BasicOption {
  std::string Name;
  std::string Server = "default.example";
  uint16_t Port = 0;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::vector<std::string> ALPN = {"h2"};
  std::string Password;
  std::optional<WSOptions> WSOpts;
  std::string ExcludeFilter;
  std::vector<std::string> Use;
  std::string Internal;
  // Its group tag has flags but no key, so the group decoder looks for the field's own name,
  // Comment.
  std::string Comment;

  static void Describe(Fields<TestProxy>& f) {
    f.Field("Name", &TestProxy::Name, R"(proxy:"name" group:"name")")
        .Field("Server", &TestProxy::Server, R"(proxy:"server" group:"server,omitempty")")
        .Field("Port", &TestProxy::Port, R"(proxy:"port" group:"port,omitempty")")
        .Field("UDP", &TestProxy::UDP, R"(proxy:"udp,omitempty" group:"-")")
        .Field("SkipCertVerify", &TestProxy::SkipCertVerify,
               R"(proxy:"skip-cert-verify,omitempty" group:"-")")
        .Field("ALPN", &TestProxy::ALPN, R"(proxy:"alpn,omitempty" group:"-")")
        .Field("Password", &TestProxy::Password, R"(proxy:"password,omitempty" group:"-")")
        .Field("WSOpts", &TestProxy::WSOpts, R"(proxy:"ws-opts,omitempty" group:"-")")
        .Field("ExcludeFilter", &TestProxy::ExcludeFilter, R"(proxy:"-" group:"exclude-filter,omitempty")")
        .Field("Use", &TestProxy::Use, R"(proxy:"-" group:"use,omitempty")")
        .Field("Internal", &TestProxy::Internal, R"(proxy:"-" group:"-")")
        .Field("Comment", &TestProxy::Comment, R"(proxy:"-" group:",omitempty")")
        .Base<BasicOption>("BasicOption");
  }

  // Snapshot of the record under the key names that the fixture's "want" maps use. Unset optionals
  // become null, which keeps "not set" distinct from a zero or an empty record.
  nlohmann::json Json() const {
    nlohmann::json ws = nullptr;
    if (WSOpts)
      ws = {{"path", WSOpts->Path}, {"headers", WSOpts->Headers}, {"max-early-data", WSOpts->MaxEarlyData}};
    return {{"name", Name},
            {"server", Server},
            {"port", Port},
            {"udp", UDP},
            {"skip-cert-verify", SkipCertVerify},
            {"alpn", ALPN},
            {"password", Password},
            {"ws-opts", ws},
            {"exclude-filter", ExcludeFilter},
            {"use", Use},
            {"internal", Internal},
            {"comment", Comment},
            {"interface-name", Interface},
            {"routing-mark", RoutingMark ? nlohmann::json(*RoutingMark) : nlohmann::json(nullptr)}};
  }
};

// Parses inline YAML for a test. It uses EXPECT because gtest's ASSERT macros return without a
// value and can't be used in a function returning Value; after a parse failure the caller
// therefore goes on with a default Value.
Value Yaml(std::string_view text) {
  auto v = ParseYaml(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Text());
  return v ? *v : Value();
}

// Table test driven by a data file. Each case must have "case" and "entry", which are dereferenced
// unchecked; "decoder", "error" and "want" are optional, and any decoder name but "group" selects
// the proxy decoder.
TEST(DecoderTest, ProxyFixture) {
  auto doc = ParseYaml(testkit::ReadTestData("decoder_proxies.yaml"));
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  ASSERT_EQ(doc->kind(), Value::Kind::List);
  // Keeps a truncated or emptied fixture from passing with hardly any cases run.
  ASSERT_GT(doc->AsList().size(), 30u);
  for (const Value& c : doc->AsList()) {
    const std::string name = c.Find("case")->AsString();
    SCOPED_TRACE(name);
    const Value* dec = c.Find("decoder");
    const Decoder& decoder = dec && dec->AsString() == "group" ? GroupDecoder() : ProxyDecoder();

    // Built anew for each case, so defaults are back in place and nothing carries over from the
    // previous entry.
    TestProxy p;
    auto r = decoder.Decode(*c.Find("entry"), &p);
    if (const Value* err = c.Find("error")) {
      // ASSERT leaves the whole test function, so the cases after a failing one here are not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), err->AsString());
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    }
    // Checked after failures as well, so a case can give both "error" and "want" to pin the fields
    // that were written despite the error.
    if (const Value* want = c.Find("want")) {
      nlohmann::json got = p.Json();
      for (const MapEntry& e : want->AsMap()) {
        // The non-const operator[] inserts null for a missing key, so a "want" key has to be one
        // that TestProxy::Json() produces; otherwise it is compared with null.
        EXPECT_EQ(got[e.key.AsString()], ToJson(e.value)) << e.key.AsString();
      }
    }
  }
}

// One field for each scalar kind under test. Every key is omitempty, so an input with a single key
// raises no unset-field error for the others.
struct Scalars {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int I = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  static void Describe(Fields<Scalars>& f) {
    f.Field("B", &Scalars::B, R"(proxy:"b,omitempty")")
        .Field("I8", &Scalars::I8, R"(proxy:"i8,omitempty")")
        .Field("I16", &Scalars::I16, R"(proxy:"i16,omitempty")")
        .Field("I", &Scalars::I, R"(proxy:"i,omitempty")")
        .Field("I64", &Scalars::I64, R"(proxy:"i64,omitempty")")
        .Field("U8", &Scalars::U8, R"(proxy:"u8,omitempty")")
        .Field("U16", &Scalars::U16, R"(proxy:"u16,omitempty")")
        .Field("U64", &Scalars::U64, R"(proxy:"u64,omitempty")")
        .Field("F32", &Scalars::F32, R"(proxy:"f32,omitempty")")
        .Field("F64", &Scalars::F64, R"(proxy:"f64,omitempty")")
        .Field("S", &Scalars::S, R"(proxy:"s,omitempty")");
  }
  nlohmann::json Json() const {
    return {{"b", B},     {"i8", I8},   {"i16", I16}, {"i", I},     {"i64", I64}, {"u8", U8},
            {"u16", U16}, {"u64", U64}, {"f32", F32}, {"f64", F64}, {"s", S}};
  }
};

// One key at a time into the scalar record, weakly and strictly typed.
TEST(DecoderTest, ScalarConversions) {
  // Reads the same proxy tags as ProxyDecoder(), but with weak typing off and no key replacer, so
  // the two runs of a case differ only in typing rules.
  const Decoder strict(Option{"proxy", false, {}});
  // Numbers are narrowed, while text is range-checked: 300 into int8_t stores 300 - 256 = 44, even
  // strictly, but the text "128" is refused as out of range. Likewise -1 into uint8_t gives 255,
  // and the largest uint64_t into int64_t gives -1. Floats lose their fraction toward zero, so
  // -2.9 becomes -2. Text integers may carry a base prefix: "0b101" is 5. A strict double takes
  // the unsigned 7u but not the signed 3.
  struct Case {
    const char* key;
    Value in;
    nlohmann::json weak;  // the stored value, or the error text when a string and `weak_err`
    bool weak_err;
    // When this and weak_err are false, strict decoding must fail. When weak_err is true, the
    // strict result goes unchecked.
    bool strict_ok;  // strict decoding gives the same as weak
  } cases[] = {
      {"b", true, true, false, true},
      {"b", 2, true, false, false},
      {"b", 0u, false, false, false},
      {"b", 1.0, "'b' expected type 'bool', got unconvertible type 'float64'", true, false},
      {"b", "true", "'b' expected type 'bool', got unconvertible type 'string'", true, false},
      {"i8", 300, 44, false, true},
      {"i8", "-128", -128, false, false},
      {"i8", "128", "cannot parse 'i8' as int: strconv.ParseInt: parsing \"128\": value out of range", true,
       false},
      {"i16", -2.9, -2, false, false},
      {"i", "0b101", 5, false, false},
      {"i", "+0o17", 15, false, false},
      {"i", "1__0", "cannot parse 'i' as int: strconv.ParseInt: parsing \"1__0\": invalid syntax", true,
       false},
      {"i", "", "cannot parse 'i' as int: strconv.ParseInt: parsing \"\": invalid syntax", true, false},
      {"i", false, "'i' expected type 'int', got unconvertible type 'bool'", true, false},
      {"i64", uint64_t{18446744073709551615u}, -1, false, false},
      {"i64", "-9223372036854775808", INT64_MIN, false, false},
      {"u8", -1, 255, false, false},
      {"u16", "0X1BB", 443, false, false},
      {"u64", 1e30, 9223372036854775808u, false, false},
      {"u64", "18446744073709551615", 18446744073709551615u, false, false},
      {"f32", "1.5", 1.5, false, false},
      {"f32", "1e39", "cannot parse 'f32' as int: strconv.ParseFloat: parsing \"1e39\": value out of range",
       true, false},
      {"f64", 3, 3.0, false, false},
      {"f64", 7u, 7.0, false, true},
      {"f64", "0x1p-2", 0.25, false, false},
      {"f64", "1,5", "cannot parse 'f64' as int: strconv.ParseFloat: parsing \"1,5\": invalid syntax", true,
       false},
      {"s", -12, "-12", false, false},
      {"s", 100.0, "1E+02", false, false},
      {"s", 0.1, "1E-01", false, false},
      {"s", 18446744073709551615u, "18446744073709551615", false, false},
      {"s", List{}, "'s' expected type 'string', got unconvertible type '[]interface {}'", true, false},
      {"s", Map{}, "'s' expected type 'string', got unconvertible type 'map[string]interface {}'", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- " + ToJson(c.in).dump());
    Value in(Map{{c.key, c.in}});
    // A fresh record, so the field compared below holds either its zero default or what this case
    // stored.
    Scalars weak;
    auto r = ProxyDecoder().Decode(in, &weak);
    if (c.weak_err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.weak.get<std::string>());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      // nlohmann compares numbers by value across its integer, unsigned and float kinds, so the
      // table's plain 443 matches a stored uint16_t.
      EXPECT_EQ(weak.Json()[c.key], c.weak);
    }
    Scalars s;
    auto sr = strict.Decode(in, &s);
    if (c.strict_ok) {
      ASSERT_TRUE(sr.has_value()) << sr.error().Text();
      EXPECT_EQ(s.Json()[c.key], c.weak);
    } else if (!c.weak_err) {
      ASSERT_FALSE(sr.has_value());
      // Only the general shape of the message is checked, as the table holds no separate strict
      // error text.
      EXPECT_NE(sr.error().Text().find("expected type"), std::string::npos) << sr.error().Text();
    }
  }
}

// Gathers targets that are unusual or can't be decoded. NotRecord asks to squash an int, so each
// map decoded into Odd below fails; the tests use this to show that the other fields are filled
// all the same.
struct Odd {
  // Arrays have no decoding, but the error arises only when the input has the key: the first
  // decode below leaves out "fixed" and reports nothing about it.
  std::array<int, 2> Fixed{};
  int NotRecord = 0;
  std::vector<uint8_t> Bytes;
  std::vector<std::vector<std::string>> Nested;
  std::vector<int> Ints;
  std::map<int, std::string> ByNumber;
  Value Any;
  // Prefix is parsed from text first. Under weak typing the number 8 also gives text, "8", which
  // then fails for want of a slash; a bool or a list gives none and is refused as not being a map.
  std::optional<Prefix> Net;
  std::map<std::string, Value> Rest;
  static void Describe(Fields<Odd>& f) {
    f.Field("Fixed", &Odd::Fixed, R"(proxy:"fixed,omitempty")")
        .Field("NotRecord", &Odd::NotRecord, R"(proxy:",squash")")
        .Field("Bytes", &Odd::Bytes, R"(proxy:"bytes,omitempty")")
        .Field("Nested", &Odd::Nested, R"(proxy:"nested,omitempty")")
        .Field("Ints", &Odd::Ints, R"(proxy:"ints,omitempty")")
        .Field("ByNumber", &Odd::ByNumber, R"(proxy:"by-number,omitempty")")
        .Field("Any", &Odd::Any, R"(proxy:"any,omitempty")")
        .Field("Net", &Odd::Net, R"(proxy:"net,omitempty")")
        .Field("Rest", &Odd::Rest, R"(proxy:",remain")");
  }
};

// Fields whose errors come from the kind of the target, plus the remainder field.
TEST(DecoderTest, KindsAndTheirErrors) {
  Odd o;
  auto r = ProxyDecoder().Decode(Yaml("{extra: 1, bytes: aGk=, any: {x: [1]}, net: 10.0.0.0/8, "
                                      "by-number: {'7': seven}, nested: [[a], null]}"),
                                 &o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "NotRecord: unsupported type for squash: int");
  // The string aGk= is read as base64 and yields the two bytes of "hi", because a vector of
  // uint8_t takes text as well as lists.
  EXPECT_EQ(o.Bytes, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(ToJson(o.Any).dump(), R"({"x":[1]})");
  ASSERT_TRUE(o.Net.has_value());
  EXPECT_EQ(o.Net->String(), "10.0.0.0/8");
  // Map keys go through DecodeValue like values do, so the text key '7' becomes the int 7 under
  // weak typing.
  EXPECT_EQ(o.ByNumber, (std::map<int, std::string>{{7, "seven"}}));
  // A null element is skipped, leaving the default-constructed slot in the output list: here an
  // empty inner vector, so positions are kept.
  EXPECT_EQ(o.Nested, (std::vector<std::vector<std::string>>{{"a"}, {}}));
  // Only "extra" is left for the remainder, as the other keys were taken by named fields. The size
  // is asserted first because operator[] below would insert a missing key.
  ASSERT_EQ(o.Rest.size(), 1u);
  EXPECT_EQ(o.Rest["extra"], Value(1));

  // The base64 messages give an offset: '*' sits at byte 1 of "a*==", and the unpadded "aGk" fails
  // at 3, its length. In the by-number case both bad entries are reported, since the map loop
  // records an error and moves on to the next entry.
  struct Case {
    const char* yaml;
    std::string error;
  } cases[] = {
      {"{fixed: [1, 2]}", "type array not support"},
      {"{bytes: 'a*=='}", "try decode 'bytes' by base64 error: illegal base64 data at input byte 1"},
      {"{bytes: 'aGk'}", "try decode 'bytes' by base64 error: illegal base64 data at input byte 3"},
      {"{by-number: {x: y, '2': null}}",
       "cannot parse 'by-number[x]' as int: strconv.ParseInt: parsing \"x\": invalid syntax,"
       "filed by-number[2] invalid"},
      {"{net: 10.0.0.0/33}",
       "cannot parse 'net' as netip.Prefix: netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"{net: 8}", "cannot parse 'net' as netip.Prefix: netip.ParsePrefix(\"8\"): no '/'"},
      {"{net: true}", "'net' expected a map, got 'bool'"},
      {"{net: [10.0.0.0/8]}", "'net' expected a map, got 'slice'"},
      {"{net: {ip: 10.0.0.0}}",
       "'net' expected type 'netip.Prefix', got unconvertible type 'map[string]interface {}'"},
      {"{ints: {a: 1}}", "'ints' is not a slice"},
      {"{by-number: [1]}", "'by-number' expected a map, got 'slice'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Odd x;
    auto e = ProxyDecoder().Decode(Yaml(c.yaml), &x);
    ASSERT_FALSE(e.has_value());
    // Every case also carries the squash error of NotRecord first.
    const std::string squash = "NotRecord: unsupported type for squash: int,";
    // Has to stop the case when the prefix differs: substr() on the next line throws if the text
    // is shorter than the prefix.
    ASSERT_EQ(e.error().Text().substr(0, squash.size()), squash);
    EXPECT_EQ(e.error().Text().substr(squash.size()), c.error);
  }
}

// Under strict typing a null list element is an error unless the element type is itself a vector
// or a map. The error path carries the element's index, hence ints[1].
TEST(DecoderTest, StrictListsRefuseNullElements) {
  struct Lists {
    std::vector<int> Ints;
    std::vector<std::vector<int>> Nested;
    static void Describe(Fields<Lists>& f) {
      f.Field("Ints", &Lists::Ints, R"(x:"ints,omitempty")")
          .Field("Nested", &Lists::Nested, R"(x:"nested,omitempty")");
    }
  };
  const Decoder strict(Option{"x", false, {}});
  Lists l;
  // A non-default start value, so that an untouched field can be told from one that was cleared.
  l.Ints = {9};
  auto r = strict.Decode(Yaml("{ints: [1, null], nested: [[1], null]}"), &l);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "'ints[1]' can not be null");
  EXPECT_EQ(l.Ints, std::vector<int>{9});  // a failed list leaves the field as it was
  // Nested comes after the failed Ints and is still decoded, which shows that one field's error
  // doesn't end the record. Its null element passes even strictly and becomes an empty vector.
  EXPECT_EQ(l.Nested, (std::vector<std::vector<int>>{{1}, {}}));
}

// Its key has no omitempty, so an input without host is an error for each place where Inner is
// decoded from a map.
struct Inner {
  std::string Host;
  static void Describe(Fields<Inner>& f) { f.Field("Host", &Inner::Host, R"(proxy:"host")"); }
};
// Holds the same record in three ways. Embedded and Squashed both read their keys from the outer
// map, so one host entry fills both; Ref reads from its own nested map.
struct Outer {
  Inner Embedded;
  Inner Squashed;
  std::optional<Inner> Ref;
  // Maps merge into what is already there, unlike lists: decoding {x: 2, y: 3} keeps "keep",
  // overwrites x and adds y.
  std::map<std::string, int> Counts = {{"keep", 1}, {"x", 5}};
  static void Describe(Fields<Outer>& f) {
    f.Embed("Inner", &Outer::Embedded)
        .Field("Squashed", &Outer::Squashed, R"(proxy:",squash")")
        .Field("Ref", &Outer::Ref, R"(proxy:"ref,omitempty")")
        .Field("Counts", &Outer::Counts, R"(proxy:"counts,omitempty")");
  }
};

TEST(DecoderTest, RecordsEmbeddedSquashedAndReferenced) {
  Outer o;
  auto r = ProxyDecoder().Decode(Yaml("{host: h, ref: {host: r}, counts: {x: 2, y: 3}}"), &o);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(o.Embedded.Host, "h");
  EXPECT_EQ(o.Squashed.Host, "h");
  ASSERT_TRUE(o.Ref.has_value());
  EXPECT_EQ(o.Ref->Host, "r");
  EXPECT_EQ(o.Counts, (std::map<std::string, int>{{"keep", 1}, {"x", 2}, {"y", 3}}));

  Outer missing;
  r = ProxyDecoder().Decode(Yaml("{ref: {}}"), &missing);
  ASSERT_FALSE(r.has_value());
  // The nested record's error comes first, followed by the outer one, whose path is empty. There
  // host is listed twice, once for Embedded and once for Squashed.
  EXPECT_EQ(r.error().Text(), "'ref' has unset fields: host,'' has unset fields: host, host");

  // A value that already is the record is copied whole.
  Outer copied;
  // The wrapped Inner matches the target type exactly, so it is assigned without a look at its
  // fields, and its required host is not checked.
  r = ProxyDecoder().Decode(Value(Map{{"host", "h"}, {"ref", Value::Of(Inner{"same"}, "Inner")}}), &copied);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(copied.Ref->Host, "same");
}

// A map with only non-text keys is refused outright; one text key is enough to make it usable.
// HOST finds the field tagged host because keys are compared without regard to case.
TEST(DecoderTest, KeysThatCannotNameFields) {
  Inner in;
  auto r = ProxyDecoder().Decode(Value(Map{{1, "a"}, {2, "b"}}), &in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "'' needs a map with string keys, has 'int' keys");

  // Mixed keys: the text ones are used, the others passed over.
  r = ProxyDecoder().Decode(Value(Map{{1, "a"}, {"HOST", "b"}}), &in);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(in.Host, "b");
}

TEST(DecoderTest, DestinationMustBeSet) {
  // The cast gives the template its record type, which a bare nullptr could not. Decode() tests
  // the pointer before it looks at the source.
  auto r = ProxyDecoder().Decode(Yaml("{host: h}"), static_cast<Inner*>(nullptr));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "decode must recive a ptr struct");
}

TEST(DecoderTest, KeysCompareWithUnicodeCase) {
  struct Named {
    std::string Mode;
    static void Describe(Fields<Named>& f) { f.Field("Mode", &Named::Mode, R"(obfs:"straße-mode")"); }
  };
  Named n;
  // Case is compared letter by letter: ß does not expand to SS, so STRASSE-MODE is an unknown key
  // and is ignored, while STRAßE-MODE matches.
  ASSERT_TRUE(ObfsDecoder().Decode(Yaml("{STRASSE-MODE: no, STRAßE-MODE: yes}"), &n).has_value());
  EXPECT_EQ(n.Mode, "yes");
  // The obfs decoder keeps underscores.
  Named u;
  auto r = ObfsDecoder().Decode(Yaml("{straße_mode: x}"), &u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "'' has unset fields: straße-mode");
}

TEST(DecoderTest, OnlyProxyAndInboundReadUnderscoresAsDashes) {
  struct Dashed {
    std::string V;
    static void Describe(Fields<Dashed>& f) {
      // Carries the same key under all five tag names, so one record serves every decoder and only
      // the key replacer can change the outcome.
      f.Field("V", &Dashed::V, R"(proxy:"a-b" inbound:"a-b" group:"a-b" provider:"a-b" obfs:"a-b")");
    }
  };
  struct Case {
    const Decoder& decoder;
    bool replaces;
  } cases[] = {{ProxyDecoder(), true},
               {InboundDecoder(), true},
               {GroupDecoder(), false},
               {ProviderDecoder(), false},
               {ObfsDecoder(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decoder.option().TagName);
    EXPECT_TRUE(c.decoder.option().WeaklyTypedInput);
    Dashed v;
    // A_B becomes A-B with the replacer and then matches a-b without regard to case; the number 1
    // is stored as text by weak typing. Without the replacer the required a-b stays unset, so
    // decoding fails and V remains empty.
    auto r = c.decoder.Decode(Yaml("{A_B: 1}"), &v);
    EXPECT_EQ(r.has_value(), c.replaces);
    EXPECT_EQ(v.V, c.replaces ? "1" : "");
  }
}

// The tag text lacks quotes around its value. Tags are parsed when RecordOf() first builds the
// record's description, so the mistake surfaces at the first decode, as an exception and not as an
// error Result.
TEST(DecoderTest, TagsAreChecked) {
  struct Bad {
    int X = 0;
    static void Describe(Fields<Bad>& f) { f.Field("X", &Bad::X, R"(proxy:x)"); }
  };
  Bad b;
  EXPECT_THROW((void)ProxyDecoder().Decode(Yaml("{x: 1}"), &b), std::logic_error);
}

}  // namespace
}  // namespace common::structure
