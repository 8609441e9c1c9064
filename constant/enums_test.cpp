/*
 * Pins the text forms of the shared enumerations, their readers, and the JSON and YAML conversions
 * built on them, then the chain and delay records. Whole tables are checked by ExpectTable, which
 * ties each name to its numeric value, while single checks cover fallbacks and unusual spellings.
 * Reader tests go through Read, which turns the output-parameter form into a Result so that a
 * value or an error text can be compared in one line.
 */
#include <gtest/gtest.h>

#include "constant/adapters.h"
#include "constant/dns.h"
#include "constant/http_version.h"
#include "constant/provider.h"
#include "constant/rule.h"
#include "constant/tun.h"
#include "constant/yaml.h"

namespace constant {
namespace {

// Starts from a value-initialised T and returns either the value read or the reader's own error. A
// dereferenced result in the tests below therefore expects success, and a call to error() expects
// failure.
template <typename T>
common::Result<T> Read(std::string_view text) {
  T v{};
  if (auto r = UnmarshalText(v, text); !r) return common::Fail(r.error());
  return v;
}

// Samples the first, last and some middle names of the enumerations, and casts values past the end
// to reach each fallback.
TEST(Enums, TextForms) {
  EXPECT_EQ(String(AdapterType::Direct), "Direct");
  EXPECT_EQ(String(AdapterType::Http), "Http");
  EXPECT_EQ(String(AdapterType::URLTest), "URLTest");
  EXPECT_EQ(String(AdapterType::Socks5), "Socks5");
  EXPECT_EQ(String(AdapterType::TrustTunnel), "TrustTunnel");
  // The last value is one less than the 29 names in the table; 29 is the first that must fall
  // back.
  EXPECT_EQ(static_cast<int>(AdapterType::TrustTunnel), 28);
  EXPECT_EQ(String(static_cast<AdapterType>(29)), "Unknown");
  EXPECT_EQ(String(RuleType::Domain), "Domain");
  EXPECT_EQ(String(RuleType::DSCP), "DSCP");
  EXPECT_EQ(String(RuleType::ProcessPathWildcard), "ProcessPathWildcard");
  EXPECT_EQ(String(RuleType::NOT), "NOT");
  EXPECT_EQ(static_cast<int>(RuleType::NOT), 34);
  EXPECT_EQ(String(static_cast<RuleType>(35)), "Unknown");
  EXPECT_EQ(String(static_cast<DNSMode>(9)), "unknown");
  EXPECT_EQ(String(DNSMode::Hosts), "hosts");
  // DNSPrefer falls back to a real name instead of "unknown".
  EXPECT_EQ(String(static_cast<DNSPrefer>(7)), "dual");
  EXPECT_EQ(String(DNSPrefer::IPv6Prefer), "ipv6-prefer");
  EXPECT_EQ(String(static_cast<FilterMode>(3)), "unknown");
  EXPECT_EQ(String(TUNStack::UserSpace), "userspace");
  EXPECT_EQ(String(TUNStack::System), "System");
  EXPECT_EQ(String(static_cast<TUNStack>(3)), "unknown");
  EXPECT_EQ(String(ProviderType::Rule), "Rule");
  EXPECT_EQ(String(static_cast<ProviderType>(2)), "Unknown");
  EXPECT_EQ(String(VehicleType::Inline), "Inline");
  EXPECT_EQ(String(static_cast<VehicleType>(4)), "Unknown");
  // Formatting an enumerator directly with fmt must give the same text as String.
  EXPECT_EQ(fmt::format("{} {}", RuleType::AND, AdapterType::WireGuard), "AND WireGuard");
  EXPECT_EQ(HTTPVersion(HTTPVersion2), "h2");
}

// Each table lists the enumerators in their value order with their text forms, so a reordered
// enumerator or a misplaced name fails here.
template <typename E>
void ExpectTable(std::initializer_list<std::pair<E, std::string_view>> table) {
  // Counts along with the table, so a row is checked both for its enumerator's value and for its
  // text.
  int i = 0;
  for (const auto& [v, text] : table) {
    EXPECT_EQ(static_cast<int>(v), i) << text;
    EXPECT_EQ(String(v), text) << i;
    ++i;
  }
  // After the loop i equals the number of rows, the first value past the table. Expecting the
  // fallback there catches a name added to the source but not here. It also limits this helper to
  // enumerations whose fallback is "Unknown" with a capital, which leaves out DNSMode, DNSPrefer,
  // FilterMode and TUNStack.
  EXPECT_EQ(String(static_cast<E>(i)), "Unknown");
}

TEST(Enums, FullTables) {
  using A = AdapterType;
  // All 29 adapter types; a new one must be added at the place of its value, or the check after
  // the loop fails.
  ExpectTable<A>({{A::Direct, "Direct"},
                  {A::Reject, "Reject"},
                  {A::RejectDrop, "RejectDrop"},
                  {A::Compatible, "Compatible"},
                  {A::Pass, "Pass"},
                  {A::Dns, "Dns"},
                  {A::Relay, "Relay"},
                  {A::Selector, "Selector"},
                  {A::Fallback, "Fallback"},
                  {A::URLTest, "URLTest"},
                  {A::LoadBalance, "LoadBalance"},
                  {A::Shadowsocks, "Shadowsocks"},
                  {A::ShadowsocksR, "ShadowsocksR"},
                  {A::Snell, "Snell"},
                  {A::Socks5, "Socks5"},
                  {A::Http, "Http"},
                  {A::Vmess, "Vmess"},
                  {A::Vless, "Vless"},
                  {A::Trojan, "Trojan"},
                  {A::Hysteria, "Hysteria"},
                  {A::Hysteria2, "Hysteria2"},
                  {A::WireGuard, "WireGuard"},
                  {A::Tuic, "Tuic"},
                  {A::Ssh, "Ssh"},
                  {A::Mieru, "Mieru"},
                  {A::AnyTLS, "AnyTLS"},
                  {A::Sudoku, "Sudoku"},
                  {A::Masque, "Masque"},
                  {A::TrustTunnel, "TrustTunnel"}});
  using R = RuleType;
  // All 35 rule types, with the three logical ones last in capitals, as their enumerators are
  // spelt.
  ExpectTable<R>({{R::Domain, "Domain"},
                  {R::DomainSuffix, "DomainSuffix"},
                  {R::DomainKeyword, "DomainKeyword"},
                  {R::DomainRegex, "DomainRegex"},
                  {R::DomainWildcard, "DomainWildcard"},
                  {R::GeoSite, "GeoSite"},
                  {R::GeoIP, "GeoIP"},
                  {R::SrcGeoIP, "SrcGeoIP"},
                  {R::IPASN, "IPASN"},
                  {R::SrcIPASN, "SrcIPASN"},
                  {R::IPCIDR, "IPCIDR"},
                  {R::SrcIPCIDR, "SrcIPCIDR"},
                  {R::IPSuffix, "IPSuffix"},
                  {R::SrcIPSuffix, "SrcIPSuffix"},
                  {R::SrcPort, "SrcPort"},
                  {R::DstPort, "DstPort"},
                  {R::InPort, "InPort"},
                  {R::DSCP, "DSCP"},
                  {R::InUser, "InUser"},
                  {R::InName, "InName"},
                  {R::InType, "InType"},
                  {R::ProcessName, "ProcessName"},
                  {R::ProcessPath, "ProcessPath"},
                  {R::ProcessNameRegex, "ProcessNameRegex"},
                  {R::ProcessPathRegex, "ProcessPathRegex"},
                  {R::ProcessNameWildcard, "ProcessNameWildcard"},
                  {R::ProcessPathWildcard, "ProcessPathWildcard"},
                  {R::RuleSet, "RuleSet"},
                  {R::Network, "Network"},
                  {R::Uid, "Uid"},
                  {R::SubRules, "SubRules"},
                  {R::Match, "Match"},
                  {R::AND, "AND"},
                  {R::OR, "OR"},
                  {R::NOT, "NOT"}});
  ExpectTable<VehicleType>({{VehicleType::File, "File"},
                            {VehicleType::HTTP, "HTTP"},
                            {VehicleType::Compatible, "Compatible"},
                            {VehicleType::Inline, "Inline"}});
}

// Mixed-case input shows that the text is lower-cased before the search.
TEST(Enums, TextReaders) {
  EXPECT_EQ(*Read<DNSMode>("FAKE-IP"), DNSMode::FakeIP);
  EXPECT_EQ(*Read<DNSMode>("redir-host"), DNSMode::RedirHost);
  // "hosts" has a text form but is not accepted as input.
  EXPECT_EQ(Read<DNSMode>("hosts").error().Text(), "invalid mode");
  EXPECT_EQ(Read<DNSMode>("").error().Text(), "invalid mode");
  EXPECT_EQ(*Read<DNSPrefer>("IPv4-Prefer"), DNSPrefer::IPv4Prefer);
  EXPECT_EQ(*Read<DNSPrefer>("anything"), DNSPrefer::DualStack);
  // Starts from a value other than the default, so the check below proves that the reader resets
  // the variable and does not merely leave it alone.
  DNSPrefer p = DNSPrefer::IPv6Only;
  ASSERT_TRUE(UnmarshalText(p, "nonsense"));
  EXPECT_EQ(p, DNSPrefer::DualStack);
  EXPECT_EQ(*Read<FilterMode>("WhiteList"), FilterMode::WhiteList);
  EXPECT_EQ(Read<FilterMode>("grey").error().Text(), "invalid mode");
  EXPECT_EQ(*Read<TUNStack>("SYSTEM"), TUNStack::System);
  EXPECT_EQ(*Read<TUNStack>("userspace"), TUNStack::UserSpace);
  // Only the three names in the table are accepted for a stack.
  EXPECT_EQ(Read<TUNStack>("gvisor").error().Text(), "invalid tun stack");
}

// JSON and YAML both write String's text and read through UnmarshalText, so spelling and case
// rules carry over, and a reader's error surfaces as the library's exception.
TEST(Enums, JSONAndYAMLForms) {
  EXPECT_EQ(nlohmann::json(TUNStack::Mixed).dump(), "\"Mixed\"");
  EXPECT_EQ(nlohmann::json(DNSMode::FakeIP).dump(), "\"fake-ip\"");
  EXPECT_EQ(nlohmann::json::parse("\"Redir-Host\"").get<DNSMode>(), DNSMode::RedirHost);
  EXPECT_THROW(nlohmann::json::parse("\"hosts\"").get<DNSMode>(), nlohmann::json::exception);
  // A JSON number is refused even though 1 is a valid enumerator value; only text is read.
  EXPECT_THROW(nlohmann::json::parse("1").get<TUNStack>(), nlohmann::json::exception);

  YAML::Node n;
  n["stack"] = TUNStack::System;
  n["mode"] = FilterMode::Rule;
  EXPECT_EQ(n["stack"].as<std::string>(), "System");
  EXPECT_EQ(n["mode"].as<std::string>(), "rule");
  // The capitalised text that String writes is read back.
  EXPECT_EQ(YAML::Load("Mixed").as<TUNStack>(), TUNStack::Mixed);
  EXPECT_EQ(YAML::Load("ipv6").as<DNSPrefer>(), DNSPrefer::IPv6Only);
  EXPECT_THROW(YAML::Load("invalid").as<TUNStack>(), YAML::Exception);
  // A sequence is not a scalar, so it fails before any name could match.
  EXPECT_THROW(YAML::Load("[a]").as<DNSMode>(), YAML::Exception);
}

// Unlike the readers above, these parsers are case-sensitive: "Domain" and "YAML" fail, and the
// error repeats the text unchanged.
TEST(Enums, ProviderParsers) {
  EXPECT_EQ(*ParseBehavior("domain"), RuleBehavior::Domain);
  EXPECT_EQ(*ParseBehavior("classical"), RuleBehavior::Classical);
  EXPECT_EQ(ParseBehavior("Domain").error().Text(), "unsupported behavior type: Domain");
  EXPECT_EQ(Byte(RuleBehavior::IPCIDR), 1);
  // 255 marks a value outside the three behaviors.
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(7)), 255);
  EXPECT_EQ(String(RuleBehavior::IPCIDR), "IPCIDR");
  // Empty text selects the YAML format without an error.
  EXPECT_EQ(*ParseRuleFormat(""), RuleFormat::YamlRule);
  EXPECT_EQ(*ParseRuleFormat("mrs"), RuleFormat::MrsRule);
  EXPECT_EQ(ParseRuleFormat("YAML").error().Text(), "unsupported format type: YAML");
  EXPECT_EQ(String(RuleFormat::TextRule), "TextRule");
  EXPECT_EQ(String(static_cast<RuleFormat>(3)), "Unknown");
}

// Grows one chain from empty to three elements, so each branch of String is reached: empty, one
// element, and more than one.
TEST(Records, Chain) {
  Chain c;
  EXPECT_EQ(c.String(), "");
  EXPECT_EQ(c.Last(), "");
  c.push_back("A");
  EXPECT_EQ(c.String(), "A");
  c.push_back("B");
  c.push_back("C");
  // B, the middle element, does not appear; Last still gives A, the first one pushed.
  EXPECT_EQ(c.String(), "C[A]");
  EXPECT_EQ(c.Last(), "A");
}

// Checks the timestamp text with fixed offsets first, then the JSON records that contain such
// timestamps.
TEST(Records, DelayHistoryJSON) {
  using namespace std::chrono;
  const system_clock::time_point t0(seconds(1767225600) + milliseconds(500));
  const system_clock::time_point t1(seconds(1767225601));
  // Half a second prints as ".5": trailing zeros of the fraction are dropped, and a zero offset
  // prints as Z.
  EXPECT_EQ(FormatRFC3339Nano(t0, 0), "2026-01-01T00:00:00.5Z");
  // 120 nanoseconds is .000000120 in nine digits, and dropping the last zero leaves .00000012.
  EXPECT_EQ(FormatRFC3339Nano(t1 + nanoseconds(120), 0), "2026-01-01T00:00:01.00000012Z");
  // A whole second has no fraction at all; 7200 seconds east is +02:00.
  EXPECT_EQ(FormatRFC3339Nano(t1, 7200), "2026-01-01T02:00:01+02:00");
  // The offset is -12600 seconds, or -03:30, which moves the local time back across midnight into
  // the previous day and year.
  EXPECT_EQ(FormatRFC3339Nano(t1, -(3 * 3600 + 30 * 60)), "2025-12-31T20:30:01-03:30");

  DelayHistory failed{t0, 0};
  // ordered_json keeps insertion order, so the exact comparison below also fixes "time" before
  // "delay".
  nlohmann::ordered_json j = failed;
  // The expected time comes from the same one-argument call, so the test does not name an offset
  // of its own.
  EXPECT_EQ(j.dump(), R"({"time":")" + FormatRFC3339Nano(t0) + R"(","delay":0})");
  ProxyState s{true, {failed, {t1, 120}}};
  nlohmann::ordered_json o = s;
  EXPECT_EQ(o["alive"], true);
  ASSERT_EQ(o["history"].size(), 2u);
  EXPECT_EQ(o["history"][1]["delay"], 120);
  EXPECT_EQ(o["history"][1]["time"], FormatRFC3339Nano(t1));
  // An empty history must be written as an empty array, not as null.
  EXPECT_EQ(nlohmann::json(ProxyState{}).dump(), R"({"alive":false,"history":[]})");
}

}  // namespace
}  // namespace constant
