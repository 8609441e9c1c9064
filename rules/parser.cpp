/*
 * Turns a split rule line into a rule through a constant table from keyword to builder function.
 * ParseRule checks the payload, finds the row, packs the inputs into RuleArgs and calls the
 * builder, which creates the rule of its kind; Box converts constructor results to the common
 * type. AND, OR, NOT and SUB-RULE also receive ParseRule itself, by way of Self, and so can parse
 * nested rules with the same table.
 */
#include "rules/parser.h"

#include <algorithm>
#include <array>

#include "component/trie/text.h"
#include "rules/matcher/domain.h"
#include "rules/matcher/dscp.h"
#ifndef KORVEX_RULES_NO_GEO
#include "rules/matcher/geoip.h"
#include "rules/matcher/geosite.h"
#include "rules/matcher/ipasn.h"
#endif
#include "rules/logic/logic.h"
#include "rules/matcher/inbound.h"
#include "rules/matcher/ipcidr.h"
#include "rules/matcher/ipsuffix.h"
#include "rules/matcher/match.h"
#include "rules/matcher/network_type.h"
#include "rules/matcher/payload.h"
#include "rules/matcher/port.h"
#include "rules/matcher/process.h"
#include "rules/provider/rule_set.h"

namespace rules {

using common::Fail;
using common::Result;
using constant::RulePtr;
using constant::RuleType;

namespace {

// What a keyword's builder receives.
struct RuleArgs {
  std::string_view keyword;
  // A view into the caller's text, so RULE-SET makes its own string from it.
  std::string_view payload;
  std::string target;
  bool source;      // "src" given
  bool no_resolve;  // "no-resolve" or "src" given
  const constant::SubRuleTable* sub_rules;
};

using Builder = Result<RulePtr> (*)(const RuleArgs&);

// A constructor's result as a Rule.
template <typename T>
Result<RulePtr> Box(Result<std::shared_ptr<T>> r) {
  // Passes the error object on instead of a new text, so that callers can still test it with Is.
  if (!r) return Fail(r.error());
  return RulePtr(std::move(*r));
}

// Builds without a check on the payload, so there is no error to pass on. `DOMAIN,A.Test` reports
// and compares `a.test`; the host it meets is not folded.
template <typename T>
Result<RulePtr> LowerCased(const RuleArgs& a) {
  return RulePtr(std::make_shared<T>(component::trie::ToLowerText(a.payload), a.target));
}

// The kind is a template argument because a Builder is a plain function pointer and cannot carry
// it as data; each port row names its own instantiation.
template <RuleType kind>
Result<RulePtr> PortRule(const RuleArgs& a) {
  return Box(matcher::NewPort(a.payload, a.target, kind));
}

// The payload goes on with its case kept: lower-casing could change a regular expression, as `\D`
// and `\d` are opposites.
template <RuleType kind>
Result<RulePtr> ProcessRule(const RuleArgs& a) {
  return Box(matcher::NewProcess(a.payload, a.target, kind));
}

// Serves IP-CIDR and IP-CIDR6 alike; the keyword is not compared with the address family here, so
// `IP-CIDR,fe80::/10` builds too.
Result<RulePtr> IPCIDRRule(const RuleArgs& a) {
  return Box(matcher::NewIPCIDR(
      a.payload, a.target,
      {matcher::WithIPCIDRSourceIP(a.source), matcher::WithIPCIDRNoResolve(a.no_resolve)}));
}

// Both options are fixed, so `src` and `no-resolve` on the line change nothing.
Result<RulePtr> SrcIPCIDRRule(const RuleArgs& a) {
  return Box(matcher::NewIPCIDR(a.payload, a.target,
                                {matcher::WithIPCIDRSourceIP(true), matcher::WithIPCIDRNoResolve(true)}));
}

#ifndef KORVEX_RULES_NO_GEO
Result<RulePtr> GeoIPRule(const RuleArgs& a) {
  return Box(matcher::NewGEOIP(a.payload, a.target, a.source, a.no_resolve));
}
Result<RulePtr> IPASNRule(const RuleArgs& a) {
  return Box(matcher::NewIPASN(a.payload, a.target, a.source, a.no_resolve));
}
Result<RulePtr> GeoSiteRule(const RuleArgs& a) { return Box(matcher::NewGEOSITE(a.payload, a.target)); }
// Keeps the row in the table in both builds, so that a geo keyword without its builder is told
// apart from an unknown one. An argument may hold commas only inside parentheses, or the
// preprocessor would split it.
#define GEO_BUILDER(f) f
#else
// The rule-line fuzz target builds without the geodata service: these kinds stay unavailable there.
#define GEO_BUILDER(f) nullptr
#endif

// The rule parser as the function value logic rules parse their parts with.
const constant::ParseRuleFunc& Self() {
  // One object for the whole run, so a reference to it stays valid after the rule is built.
  static const constant::ParseRuleFunc self = &ParseRule;
  return self;
}

// The table is constexpr, so a builder must be a function or a lambda without captures.
struct Keyword {
  std::string_view name;
  Builder build;  // null: the kind is not part of this build yet
};

// clang-format off
constexpr std::array<Keyword, 36> kKeywords = {{
    {"DOMAIN", LowerCased<matcher::Domain>},
    {"DOMAIN-SUFFIX", LowerCased<matcher::DomainSuffix>},
    {"DOMAIN-KEYWORD", LowerCased<matcher::DomainKeyword>},
    {"DOMAIN-WILDCARD", LowerCased<matcher::DomainWildcard>},
    {"DOMAIN-REGEX", [](const RuleArgs& a) { return Box(matcher::NewDomainRegex(a.payload, a.target)); }},
    {"GEOSITE", GEO_BUILDER(GeoSiteRule)},
    {"GEOIP", GEO_BUILDER(GeoIPRule)},
    {"SRC-GEOIP", GEO_BUILDER([](const RuleArgs& a) { return Box(matcher::NewGEOIP(a.payload, a.target, true, true)); })},
    {"IP-ASN", GEO_BUILDER(IPASNRule)},
    {"SRC-IP-ASN", GEO_BUILDER([](const RuleArgs& a) { return Box(matcher::NewIPASN(a.payload, a.target, true, true)); })},
    {"IP-CIDR", IPCIDRRule},
    {"IP-CIDR6", IPCIDRRule},
    {"SRC-IP-CIDR", SrcIPCIDRRule},
    {"IP-SUFFIX", [](const RuleArgs& a) { return Box(matcher::NewIPSuffix(a.payload, a.target, a.source, a.no_resolve)); }},
    {"SRC-IP-SUFFIX", [](const RuleArgs& a) { return Box(matcher::NewIPSuffix(a.payload, a.target, true, true)); }},
    {"SRC-PORT", PortRule<RuleType::SrcPort>},
    {"DST-PORT", PortRule<RuleType::DstPort>},
    {"IN-PORT", PortRule<RuleType::InPort>},
    {"DSCP", [](const RuleArgs& a) { return Box(matcher::NewDSCP(a.payload, a.target)); }},
    {"IN-USER", [](const RuleArgs& a) { return Box(matcher::NewInUser(a.payload, a.target)); }},
    {"IN-NAME", [](const RuleArgs& a) { return Box(matcher::NewInName(a.payload, a.target)); }},
    {"IN-TYPE", [](const RuleArgs& a) { return Box(matcher::NewInType(a.payload, a.target)); }},
    {"PROCESS-NAME", ProcessRule<RuleType::ProcessName>},
    {"PROCESS-PATH", ProcessRule<RuleType::ProcessPath>},
    {"PROCESS-NAME-REGEX", ProcessRule<RuleType::ProcessNameRegex>},
    {"PROCESS-PATH-REGEX", ProcessRule<RuleType::ProcessPathRegex>},
    {"PROCESS-NAME-WILDCARD", ProcessRule<RuleType::ProcessNameWildcard>},
    {"PROCESS-PATH-WILDCARD", ProcessRule<RuleType::ProcessPathWildcard>},
    {"NETWORK", [](const RuleArgs& a) { return Box(matcher::NewNetworkType(a.payload, a.target)); }},
    {"RULE-SET", [](const RuleArgs& a) -> Result<RulePtr> { return RulePtr(std::make_shared<provider::RuleSet>(std::string(a.payload), a.target, a.source, a.no_resolve)); }},
    {"SUB-RULE", [](const RuleArgs& a) { return Box(logic::NewSubRule(a.payload, a.target, a.sub_rules, Self())); }},
    {"AND", [](const RuleArgs& a) { return Box(logic::NewAND(a.payload, a.target, Self())); }},
    {"OR", [](const RuleArgs& a) { return Box(logic::NewOR(a.payload, a.target, Self())); }},
    {"NOT", [](const RuleArgs& a) { return Box(logic::NewNOT(a.payload, a.target, Self())); }},
    {"MATCH", [](const RuleArgs& a) { return Result<RulePtr>(std::make_shared<matcher::MatchRule>(a.target)); }},
    {"UID", [](const RuleArgs&) -> Result<RulePtr> { return Fail("uid rule not support this platform"); }},
}};
// clang-format on

bool Has(const std::vector<std::string>& params, std::string_view word) {
  return std::find(params.begin(), params.end(), word) != params.end();
}

}  // namespace

Result<RulePtr> ParseRule(std::string_view keyword, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const constant::SubRuleTable* sub_rules) {
  // Tested before the lookup, so an unknown keyword with no payload is reported as missing
  // parameters, not as unsupported.
  if (keyword != "MATCH" && payload.empty()) {
    return Fail(fmt::format("missing subsequent parameters: {}", keyword));
  }
  auto it =
      std::find_if(kKeywords.begin(), kKeywords.end(), [&](const Keyword& k) { return k.name == keyword; });
  if (it == kKeywords.end()) return Fail(fmt::format("unsupported rule type: {}", keyword));
  // Must come before the call at the end, which would otherwise go through a null pointer.
  if (it->build == nullptr)
    return Fail(fmt::format("rule type {} is not available in this build yet", keyword));
  const bool source = Has(params, matcher::kParamSrc);
  // Filled by position: the two flags are both bool, and swapping them would still compile. With
  // `src` alone both are true; with `no-resolve` alone just the second is.
  const RuleArgs args{
      keyword,  payload, std::string(target), source, source || Has(params, matcher::kParamNoResolve),
      sub_rules};
  return it->build(args);
}

}  // namespace rules
