// Text forms and readers of the shared enumerations.
#include <array>
#include <map>

#include "constant/adapters.h"
#include "constant/dns.h"
#include "constant/provider.h"
#include "constant/rule.h"
#include "constant/tun.h"

namespace constant {
namespace {

// Uses the enumerator's value as an index, so a table must list its texts in value order from 0. N
// is the table's own length, and a value outside 0 to N-1, such as one made by a cast, gets the
// fallback.
template <size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& names, int v, std::string_view fallback) {
  // With four names, 3 gives the last one, while -1 and 4 both give the fallback. The views refer
  // to string literals, so the result outlives the call.
  return v >= 0 && static_cast<size_t>(v) < N ? names[v] : fallback;
}

// The transparent comparator lets a lookup use a key of another string type without first building
// a std::string.
template <typename T>
using ReadTable = std::map<std::string, T, std::less<>>;

// Looks up the lower-cased text; false when it is not in the table.
template <typename T>
bool ReadLower(const ReadTable<T>& table, std::string_view text, T& v) {
  // Only the searched text is lower-cased, so a table key holding a capital letter could never
  // match.
  auto it = table.find(ToLowerASCII(text));
  // On a miss v keeps its old value; a reader that wants a default must set it itself.
  if (it == table.end()) return false;
  v = it->second;
  return true;
}

// Shared by the DNSMode and FilterMode readers, whose failures therefore read the same.
constexpr std::string_view kInvalidMode = "invalid mode";

// The position is the enumerator's value: Direct is 0 and TrustTunnel is 28. A new enumerator
// needs its name at the same position and a larger size here. Too few names for the stated size
// would still compile and leave empty texts at the end, which Lookup would return in place of the
// fallback.
constexpr std::array<std::string_view, 29> kAdapterTypeNames = {
    "Direct",   "Reject",  "RejectDrop",  "Compatible",  "Pass",         "Dns",       "Relay",  "Selector",
    "Fallback", "URLTest", "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell",     "Socks5", "Http",
    "Vmess",    "Vless",   "Trojan",      "Hysteria",    "Hysteria2",    "WireGuard", "Tuic",   "Ssh",
    "Mieru",    "AnyTLS",  "Sudoku",      "Masque",      "TrustTunnel"};

// Same rule as the adapter names: Domain is 0 and NOT is 34, so inserting a name in the middle
// shifts the text of every later value unless the enumerator is inserted at the same place.
constexpr std::array<std::string_view, 35> kRuleTypeNames = {"Domain",
                                                             "DomainSuffix",
                                                             "DomainKeyword",
                                                             "DomainRegex",
                                                             "DomainWildcard",
                                                             "GeoSite",
                                                             "GeoIP",
                                                             "SrcGeoIP",
                                                             "IPASN",
                                                             "SrcIPASN",
                                                             "IPCIDR",
                                                             "SrcIPCIDR",
                                                             "IPSuffix",
                                                             "SrcIPSuffix",
                                                             "SrcPort",
                                                             "DstPort",
                                                             "InPort",
                                                             "DSCP",
                                                             "InUser",
                                                             "InName",
                                                             "InType",
                                                             "ProcessName",
                                                             "ProcessPath",
                                                             "ProcessNameRegex",
                                                             "ProcessPathRegex",
                                                             "ProcessNameWildcard",
                                                             "ProcessPathWildcard",
                                                             "RuleSet",
                                                             "Network",
                                                             "Uid",
                                                             "SubRules",
                                                             "Match",
                                                             "AND",
                                                             "OR",
                                                             "NOT"};

}  // namespace

std::string_view String(AdapterType v) { return Lookup(kAdapterTypeNames, static_cast<int>(v), "Unknown"); }

std::string_view String(RuleType v) { return Lookup(kRuleTypeNames, static_cast<int>(v), "Unknown"); }

// Writes "hosts" for Hosts although the reader below refuses that text, so this one value does not
// survive being written and read back.
std::string_view String(DNSMode v) {
  static constexpr std::array<std::string_view, 4> kNames = {"normal", "fake-ip", "redir-host", "hosts"};
  return Lookup(kNames, static_cast<int>(v), "unknown");
}

common::Result<void> UnmarshalText(DNSMode& v, std::string_view text) {
  // Built on the first call and kept for later ones; the language makes that initialisation run
  // once even under concurrent calls. Hosts is left out on purpose of the reader's contract, so
  // its text fails like an unknown one.
  static const ReadTable<DNSMode> kTable = {
      {"normal", DNSMode::Normal}, {"fake-ip", DNSMode::FakeIP}, {"redir-host", DNSMode::RedirHost}};
  if (!ReadLower(kTable, text, v)) return common::Fail(std::string(kInvalidMode));
  return {};
}

std::string_view String(DNSPrefer v) {
  static constexpr std::array<std::string_view, 5> kNames = {"dual", "ipv4", "ipv6", "ipv4-prefer",
                                                             "ipv6-prefer"};
  // The fallback is a valid name here, so an out-of-range value cannot be told from DualStack by
  // its text.
  return Lookup(kNames, static_cast<int>(v), "dual");
}

common::Result<void> UnmarshalText(DNSPrefer& v, std::string_view text) {
  static const ReadTable<DNSPrefer> kTable = {{"dual", DNSPrefer::DualStack},
                                              {"ipv4", DNSPrefer::IPv4Only},
                                              {"ipv6", DNSPrefer::IPv6Only},
                                              {"ipv4-prefer", DNSPrefer::IPv4Prefer},
                                              {"ipv6-prefer", DNSPrefer::IPv6Prefer}};
  // The assignment is needed because ReadLower leaves v alone on a miss; without it, a variable
  // holding IPv6Only would keep that value after an unknown text.
  if (!ReadLower(kTable, text, v)) v = DNSPrefer::DualStack;
  // Success is returned even for unknown text, so callers get no sign that the default was used.
  return {};
}

std::string_view String(FilterMode v) {
  static constexpr std::array<std::string_view, 3> kNames = {"blacklist", "whitelist", "rule"};
  return Lookup(kNames, static_cast<int>(v), "unknown");
}

common::Result<void> UnmarshalText(FilterMode& v, std::string_view text) {
  static const ReadTable<FilterMode> kTable = {
      {"blacklist", FilterMode::BlackList}, {"whitelist", FilterMode::WhiteList}, {"rule", FilterMode::Rule}};
  if (!ReadLower(kTable, text, v)) return common::Fail(std::string(kInvalidMode));
  return {};
}

std::string_view String(TUNStack v) {
  // Two of these names are capitalised, unlike the reader's keys; they still read back because
  // ReadLower lower-cases "System" to "system" before the search.
  static constexpr std::array<std::string_view, 3> kNames = {"userspace", "System", "Mixed"};
  return Lookup(kNames, static_cast<int>(v), "unknown");
}

common::Result<void> UnmarshalText(TUNStack& v, std::string_view text) {
  static const ReadTable<TUNStack> kTable = {
      {"userspace", TUNStack::UserSpace}, {"system", TUNStack::System}, {"mixed", TUNStack::Mixed}};
  // On failure the caller's value is unchanged, as in the DNSMode and FilterMode readers.
  if (!ReadLower(kTable, text, v)) return common::Fail("invalid tun stack");
  return {};
}

std::string_view String(ProviderType v) {
  static constexpr std::array<std::string_view, 2> kNames = {"Proxy", "Rule"};
  return Lookup(kNames, static_cast<int>(v), "Unknown");
}

std::string_view String(VehicleType v) {
  static constexpr std::array<std::string_view, 4> kNames = {"File", "HTTP", "Compatible", "Inline"};
  return Lookup(kNames, static_cast<int>(v), "Unknown");
}

std::string_view String(RuleBehavior v) {
  static constexpr std::array<std::string_view, 3> kNames = {"Domain", "IPCIDR", "Classical"};
  return Lookup(kNames, static_cast<int>(v), "Unknown");
}

uint8_t Byte(RuleBehavior v) {
  int i = static_cast<int>(v);
  // The upper bound is written out, not taken from the name table, so a fourth behavior would give
  // 255 until the 2 is raised too.
  return i >= 0 && i <= 2 ? static_cast<uint8_t>(i) : 255;
}

// Compares exactly, without lower-casing, so "domain" is read but "Domain", the text String gives
// for the same value, fails. The error quotes the text as it was given.
common::Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (text == "domain") return RuleBehavior::Domain;
  if (text == "ipcidr") return RuleBehavior::IPCIDR;
  if (text == "classical") return RuleBehavior::Classical;
  return common::Fail(common::Errorf("unsupported behavior type: {}", text));
}

std::string_view String(RuleFormat v) {
  static constexpr std::array<std::string_view, 3> kNames = {"YamlRule", "TextRule", "MrsRule"};
  return Lookup(kNames, static_cast<int>(v), "Unknown");
}

// Empty text means YAML, so a format that was not set needs no special case in the caller. Other
// texts must match exactly, and they differ from String's names: "mrs" is read, "MrsRule" is not.
common::Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  if (text.empty() || text == "yaml") return RuleFormat::YamlRule;
  if (text == "text") return RuleFormat::TextRule;
  if (text == "mrs") return RuleFormat::MrsRule;
  return common::Fail(common::Errorf("unsupported format type: {}", text));
}

// Shows only the two ends, last element first: A, B, C gives "C[A]" and B is left out. A single
// element is returned bare, which avoids "A[A]", and an empty chain gives an empty string before
// front() or back() could be called on it.
std::string Chain::String() const {
  if (empty()) return {};
  if (size() == 1) return front();
  return fmt::format("{}[{}]", back(), front());
}

// Returns the front element, the one String puts in brackets: A for the chain A, B, C. The empty
// check comes first because front() on an empty vector is undefined.
std::string Chain::Last() const { return empty() ? std::string() : front(); }

}  // namespace constant
