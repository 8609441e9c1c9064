/*
 * Checks the configuration decoder from the outside: YAML text goes into UnmarshalRawConfig and
 * the result is compared as fields, as JSON or as error text. DefaultRawConfig is the yardstick
 * for what a document leaves unset, and a golden file pins its JSON form. The remaining cases
 * cover refused input, from wrong types to alias expansion and deep nesting. The tests share the
 * process-wide geodata switch, so the test that turns it on must also turn it off.
 */
#include "config/raw_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "inner/geodata/geodata.h"

namespace config {
namespace {

std::string SourceFile(const std::string& rel) {
  const char* root = std::getenv("KORVEX_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + rel;
}

TEST(RawConfigTest, DefaultJsonMatchesGolden) {
  std::string path = SourceFile("config/testdata/default_raw_config.json");
  std::string got = ToJson(DefaultRawConfig()).dump(2) + "\n";
  // The temporary stream is closed at the end of this statement, so the read below sees the whole
  // new file and an updating run compares the text with itself.
  if (std::getenv("KORVEX_UPDATE_GOLDEN")) std::ofstream(path) << got;
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

TEST(RawConfigTest, EmptyDocumentIsTheDefaults) {
  // An empty text, a text with only a comment and an explicit YAML null all count as a document
  // that sets nothing.
  for (std::string_view doc : {"", "# only a comment\n", "~"}) {
    auto c = UnmarshalRawConfig(doc);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(ToJson(*c), ToJson(DefaultRawConfig())) << doc;
  }
}

TEST(RawConfigTest, DecodingRules) {
  auto c = UnmarshalRawConfig(R"(
mixed_port: 7890
unknown-key: {deep: [1, 2]}
_private: 1
mode: Rule
log-level: WARNING
lan-allowed-ips: [10.0.0.0/8]
dns:
  enable: true
  fallback-filter: {geoip: false}
  nameserver-policy:
    z.com: 1.1.1.1
    a.com: [8.8.8.8]
tun: ~
proxy-groups: ~
rules: ['MATCH,DIRECT']
allow-lan: yes
)");
  ASSERT_TRUE(c) << c.error().Text();
  // The key is spelled with an underscore, so it counts as unknown: it is ignored and the port
  // stays 0.
  EXPECT_EQ(c->MixedPort, 0);
  EXPECT_EQ(c->Mode, tunnel::TunnelMode::Rule);
  EXPECT_EQ(c->LogLevel, logging::LogLevel::Warning);
  ASSERT_TRUE(c->LanAllowedIPs);
  ASSERT_EQ(c->LanAllowedIPs->size(), 1u);
  EXPECT_TRUE(c->DNS.Enable);
  ASSERT_TRUE(c->DNS.NameServer);
  EXPECT_EQ(c->DNS.NameServer->size(), 2u);  // the section's defaults survive
  EXPECT_FALSE(c->DNS.FallbackFilter.GeoIP);
  // Setting geoip in the nested section leaves its sibling fields at their defaults.
  EXPECT_EQ(c->DNS.FallbackFilter.GeoIPCode, "CN");
  EXPECT_EQ(c->DNS.FakeIPRange, "198.18.0.1/16");
  // z.com stays ahead of a.com, so the policy keeps document order and is not sorted by name.
  EXPECT_EQ(common::orderedmap::MarshalJSON(c->DNS.NameServerPolicy),
            R"({"z.com":"1.1.1.1","a.com":["8.8.8.8"]})");
  ASSERT_TRUE(c->Tun.DNSHijack);            // a null section keeps its defaults
  EXPECT_FALSE(c->ProxyGroup.has_value());  // a null list is emptied
  EXPECT_TRUE(c->AllowLan);
  auto j = ToJson(*c);
  // The list is read from the YAML key "rules" but written to JSON under "rule".
  EXPECT_EQ(j["rule"], nlohmann::ordered_json::parse(R"(["MATCH,DIRECT"])"));
  EXPECT_FALSE(j.contains("rules"));
  EXPECT_TRUE(j["proxy-groups"].is_null());

  // Inside a section that is given, a null list is emptied and does not fall back to the default
  // servers.
  auto empty_ns = UnmarshalRawConfig("dns:\n  nameserver:\n");
  ASSERT_TRUE(empty_ns);
  EXPECT_FALSE(empty_ns->DNS.NameServer.has_value());
}

// The texts are compared in full, so the dotted path and the zero-based index, as in
// tun.exclude-src-port[0], are part of what callers can rely on.
TEST(RawConfigTest, AnyTypeErrorFailsTheDocument) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {"port: abc", "yaml: unmarshal errors:\n  port: cannot unmarshal !!str `abc` into int"},
      {"allow-lan: maybe", "yaml: unmarshal errors:\n  allow-lan: cannot unmarshal !!str `maybe` into bool"},
      {"dns: {ipv6-timeout: -1}",
       "yaml: unmarshal errors:\n  dns.ipv6-timeout: cannot unmarshal !!int `-1` into uint32"},
      {"tun: {exclude-src-port: [70000]}",
       "yaml: unmarshal errors:\n  tun.exclude-src-port[0]: cannot unmarshal !!int `70000` into uint16"},
      {"rules: {a: b}", "yaml: unmarshal errors:\n  rules: cannot unmarshal !!map into []"},
      {"proxies: [abc]",
       "yaml: unmarshal errors:\n  proxies[0]: cannot unmarshal !!str `abc` into map[string]interface {}"},
      {"secret: [a]", "yaml: unmarshal errors:\n  secret: cannot unmarshal !!seq into string"},
      {"dns: 5", "yaml: unmarshal errors:\n  dns: cannot unmarshal !!int `5` into section"},
      {"mode: fast", "mode: invalid mode"},
      {"log-level: verbose", "log-level: invalid log-level"},
      {"dns: {enhanced-mode: hosts}", "dns.enhanced-mode: invalid mode"},
      {"dns: {nameserver-policy: [a]}", "dns.nameserver-policy: pipeline must contain YAML mapping, has 2"},
      {"sniffer: {sniff: {TLS: {ports: 5}}}",
       "yaml: unmarshal errors:\n  sniffer.sniff.TLS.ports: cannot unmarshal !!int `5` into []"},
      {"[1, 2]", "yaml: unmarshal errors:\n  cannot unmarshal !!seq into config"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalRawConfig(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().Text(), c.error) << c.doc;
  }
  EXPECT_FALSE(UnmarshalRawConfig("lan-allowed-ips: [not-a-prefix]"));
  EXPECT_FALSE(UnmarshalRawConfig("tunnels: [5]"));
  EXPECT_FALSE(UnmarshalRawConfig("port: [unclosed"));
  // The bytes d3 bb form a valid two-byte character; the b6 after them is a continuation byte with
  // no lead byte.
  auto bad_text = UnmarshalRawConfig("secret: \"a\xd3\xbb\xb6\"");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().Text(), "yaml: invalid UTF-8 octet sequence");
}

// Each level repeats the one before ten times: a0 has 10 scalars, a1 stands for 100 and a11 for
// 10^12, though the text itself is short.
TEST(RawConfigTest, AliasBombIsRefused) {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    doc += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n",
                       i, i - 1);
  }
  EXPECT_FALSE(UnmarshalRawConfig(doc));
}

// With 100000 open brackets the decoder has to return an error and must not run out of stack
// through recursion.
TEST(RawConfigTest, DeepNestingIsRefused) {
  for (std::string_view open : {"[", "{a: "}) {
    std::string doc = "proxies: ";
    for (int i = 0; i < 100000; ++i) doc += open;
    EXPECT_FALSE(UnmarshalRawConfig(doc));
  }
}

TEST(RawConfigTest, GeodataModeDefaultFollowsTheEngine) {
  inner::geodata::SetGeodataMode(true);
  auto c = UnmarshalRawConfig("");
  // Reset before the first assertion, because a failing ASSERT leaves the test at once and would
  // leave the switch on for later tests.
  inner::geodata::SetGeodataMode(false);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->GeodataMode);
  EXPECT_FALSE(DefaultRawConfig().GeodataMode);
}

}  // namespace
}  // namespace config
