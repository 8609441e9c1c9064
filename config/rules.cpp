/*
 * Turns the rule, host and matcher-list parts of the raw configuration into the objects used for
 * matching. Rule providers come first, since rules and matcher lists name them; sub-rule lists
 * come next, since a rule may hand over to one by name. Each list is parsed by parseRules, and the
 * references between sub-rule lists are then walked to refuse cycles. Domain and IP lists are
 * sorted entry by entry into geo matchers, rule-set matchers and one combined set for the plain
 * entries. Parsing stops at the first error and returns it, except that failures to add localhost
 * or to list the interface addresses are logged.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/utils/slice.h"
#include "component/cidr/ipcidr_set.h"
#include "component/iface/iface.h"
#include "component/trie/domain_set.h"
#include "config/sections.h"
#include "log/log.h"
#include "rules/matcher/geoip.h"
#include "rules/matcher/geosite.h"
#include "rules/matcher/payload.h"
#include "rules/parser.h"
#include "rules/provider/parse_rule_provider.h"
#include "rules/provider/rule_set.h"
#include "rules/wrapper/wrapper.h"

namespace config {

namespace {

using common::Fail;
using common::Unexpected;
using DomainMatchers = std::vector<std::shared_ptr<const constant::DomainMatcher>>;
using IpMatchers = std::vector<std::shared_ptr<const constant::IpMatcher>>;

constexpr std::string_view kGeositePrefix = "geosite:";
constexpr std::string_view kGeoipPrefix = "geoip:";
constexpr std::string_view kRuleSetPrefix = "rule-set:";
// Upper bound on the lookups parseHosts makes for one alias, which bounds the work per entry.
constexpr std::size_t kMaxAliasChain = 64;

// Only `s` is folded, so `prefix` must be given in lower case: "GeoSite:cn" matches "geosite:",
// but nothing could match "GEOSITE:". The cast is needed because tolower is undefined for negative
// char values.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The names of "prefix:a,b[:rest]": the text between the first and the next ":", split on ",".
std::vector<std::string> PrefixNames(std::string_view entry) {
  // For "rule-set:a,b:x" this leaves "a,b:x", the next line cuts it to "a,b", and the loop returns
  // "a" and "b". Empty names are kept: "geosite:" gives one empty name and "geoip:cn," gives "cn"
  // and an empty one, which are left to the lookup that follows.
  std::string_view rest = entry.substr(entry.find(':') + 1);
  if (auto colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = rest.find(',', start);
    out.emplace_back(rest.substr(start, comma == std::string_view::npos ? rest.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Shares ownership of an immutable domain set, so the matcher does not depend on the trie the set
// was built from.
class DomainSetMatcher final : public constant::DomainMatcher {
 public:
  explicit DomainSetMatcher(std::shared_ptr<const component::trie::DomainSet> set) : set_(std::move(set)) {}
  bool MatchDomain(std::string_view domain) const override { return component::trie::Has(set_, domain); }

 private:
  std::shared_ptr<const component::trie::DomainSet> set_;
};

common::Result<constant::RuleProviderPtr> FindProvider(std::string_view name,
                                                       const RuleProviderMap& providers) {
  auto it = providers.find(std::string(name));
  if (it == providers.end()) return Fail(fmt::format("not found rule-set: {}", name));
  return it->second;
}

}  // namespace

// A configuration without providers gives an empty map, not an error. The keys are the names that
// rules and "rule-set:" entries are later checked against.
common::Result<RuleProviderMap> parseRuleProviders(const RawConfig& cfg) {
  RuleProviderMap out;
  if (!cfg.RuleProvider) return out;
  for (const auto& [name, options] : *cfg.RuleProvider) {
    auto p = rules::provider::ParseRuleProvider(name, options, rules::ParseRule);
    if (!p) return Unexpected(p.error());
    out[name] = std::move(*p);
  }
  return out;
}

namespace {

// Depth first, iteratively, so that a long chain of lists cannot exhaust the stack. Lists in `clean`
// were walked to the end already (by this call or an earlier one) and are not walked again.
common::Result<void> VerifySubRules(const std::string& name, const constant::SubRuleTable& table,
                                    std::vector<std::string> path, std::set<std::string>& clean) {
  // One list being walked; `next` is the index of the rule to look at when the walk comes back to
  // this list.
  struct Frame {
    std::string name;
    std::size_t next = 0;
  };
  // Mirrors `path` for fast lookup. It is a multiset because the caller's path may hold a name
  // twice, and leaving a list must remove just one occurrence.
  std::multiset<std::string> on_path(path.begin(), path.end());
  std::vector<Frame> stack{{name}};
  path.push_back(name);
  on_path.insert(name);
  while (!stack.empty()) {
    // This reference dangles once the stack grows or shrinks, so the push and the pop below come
    // after its last use in an iteration.
    Frame& f = stack.back();
    auto it = table.find(f.name);
    const constant::RuleList* rules = it == table.end() ? nullptr : &it->second;
    // A list with no rules left, or a starting name that is not in the table, is finished: it is
    // marked clean and removed from the stack and both path records together, which keeps the
    // three in step.
    if (rules == nullptr || f.next >= rules->size()) {
      clean.insert(f.name);
      on_path.erase(on_path.find(path.back()));
      stack.pop_back();
      path.pop_back();
      continue;
    }
    // Advanced before descending, so that the walk resumes with the following rule once the target
    // list is done.
    std::size_t i = f.next++;
    const auto& rule = (*rules)[i];
    if (rule->RuleType() != constant::RuleType::SubRules) continue;
    std::string target = rule->Adapter();
    if (!table.contains(target)) {
      return Fail(fmt::format("sub-rule[{}:{}] error: [{}] not found", i, f.name, target));
    }
    // The target is still being walked, so the reference closes a cycle. With a pointing to b and
    // b back to a, the path is a, b; adding the target gives the message "a->b->a".
    if (on_path.contains(target)) {
      path.push_back(target);
      return Fail(fmt::format("sub-rule error: circular references [{}]", fmt::join(path, "->")));
    }
    // Reached when two lists refer to the same third one: that list was walked for the first and
    // needs no second walk.
    if (clean.contains(target)) continue;
    path.push_back(target);
    on_path.insert(target);
    stack.push_back({std::move(target)});
  }
  return {};
}

}  // namespace

common::Result<std::shared_ptr<constant::SubRuleTable>> parseSubRules(const RawConfig& cfg,
                                                                      const ProxyMap& proxies,
                                                                      const RuleProviderMap& providers) {
  auto table = std::make_shared<constant::SubRuleTable>();
  if (!cfg.SubRules) return table;
  // Enters all names with empty lists before any rule is parsed, so a SUB-RULE may refer to a list
  // that comes later, or to its own; the walk below then refuses the cycles this allows.
  for (const auto& [name, _] : *cfg.SubRules) (*table)[name];
  for (const auto& [name, lines] : *cfg.SubRules) {
    if (name.empty()) return Fail("sub-rule name is empty");
    // The rules are parsed against the table while it is still being filled. It lives on the heap
    // behind the shared pointer, so its address stays the same when the function returns it.
    auto list = parseRules(lines, proxies, providers, table.get(), fmt::format("sub-rules[{}]", name));
    if (!list) return Unexpected(list.error());
    (*table)[name] = std::move(*list);
  }
  // Shared by all the walks, so a list reached from an earlier start is not walked again and the
  // check stays linear in the number of rules.
  std::set<std::string> clean;
  for (const auto& [name, _] : *table) {
    if (clean.contains(name)) continue;
    if (auto r = VerifySubRules(name, *table, {}, clean); !r) return Unexpected(r.error());
  }
  return table;
}

// Runs the same walk for a single starting list with its own record of finished lists, so nothing
// carries over between calls.
common::Result<void> verifySubRuleCircularReferences(const std::string& name,
                                                     const constant::SubRuleTable& table,
                                                     std::vector<std::string> path) {
  std::set<std::string> clean;
  return VerifySubRules(name, table, std::move(path), clean);
}

// Checks each line in order: a target must be present, it must name a known proxy or, for
// SUB-RULE, a known list, the rule itself must parse, and the rule sets it uses must exist. Errors
// give the zero-based index and the line, so a bad first line of the main list starts with
// "rules[0]".
common::Result<constant::RuleList> parseRules(const std::vector<std::string>& lines, const ProxyMap& proxies,
                                              const RuleProviderMap& providers,
                                              const constant::SubRuleTable* sub_rules,
                                              std::string_view list_name) {
  constant::RuleList out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto p = rules::matcher::ParseRulePayload(line, true);
    if (p.target.empty()) return Fail(fmt::format("{}[{}] [{}] error: format invalid", list_name, i, line));
    if (!proxies.contains(p.target)) {
      if (p.keyword != "SUB-RULE") {
        return Fail(fmt::format("{}[{}] [{}] error: proxy [{}] not found", list_name, i, line, p.target));
      }
      // Without a table no sub-rule target can be resolved, so a null pointer is treated like an
      // unknown name.
      if (sub_rules == nullptr || !sub_rules->contains(p.target)) {
        return Fail(fmt::format("{}[{}] [{}] error: sub-rule [{}] not found", list_name, i, line, p.target));
      }
    }
    auto rule = rules::ParseRule(p.keyword, p.payload, p.target, p.params, sub_rules);
    if (!rule) return Fail(fmt::format("{}[{}] [{}] error: {}", list_name, i, line, rule.error().Text()));
    for (const auto& provider : (*rule)->ProviderNames()) {
      if (!providers.contains(provider)) {
        return Fail(fmt::format("{}[{}] [{}] error: rule set [{}] not found", list_name, i, line, provider));
      }
    }
    // The name is more than a label for messages: only the list called exactly "rules" gets its
    // rules wrapped, while sub-rule lists hold the bare rules.
    if (list_name == "rules") {
      out.push_back(rules::wrapper::NewRuleWrapper(std::move(*rule)));
    } else {
      out.push_back(std::move(*rule));
    }
  }
  return out;
}

// Addresses that do not convert to a valid IP are dropped silently. Loopback and link-local
// addresses stay in; parseHosts filters them itself.
common::Result<std::vector<common::IP>> InterfaceAddresses() {
  auto ifaces = component::iface::ListInterfaces();
  if (!ifaces) return Unexpected(ifaces.error());
  std::vector<common::IP> out;
  for (const auto& i : *ifaces) {
    for (const auto& a : i.addrs) {
      common::IP ip = common::IP::FromBytes(a.ip);
      if (ip.IsValid()) out.push_back(ip);
    }
  }
  return out;
}

// The trie exists even when no hosts are configured and then holds just localhost. Entries are
// inserted one at a time, and an alias is checked against those already in the trie, so a cycle is
// found when its last link is added.
common::Result<std::shared_ptr<HostsTrie>> parseHosts(const RawConfig& cfg) {
  auto trie = std::make_shared<HostsTrie>();
  if (auto r = trie->Insert("localhost",
                            component::resolver::HostValue{false, {common::IP::V4(127, 0, 0, 1)}, ""});
      !r) {
    logging::Errorln("insert localhost to host error: {}", r.error().Text());
  }
  if (cfg.Hosts) {
    for (const auto& [pattern, value] : *cfg.Hosts) {
      auto list = common::utils::ToStringSlice(value);
      if (!list) return Unexpected(list.error());
      // "lan" is special only as the sole value; next to other values it is passed on as ordinary
      // text.
      if (list->size() == 1 && (*list)[0] == "lan") {
        auto addrs = InterfaceAddresses();
        if (!addrs) {
          logging::Errorln("insert lan to host error: {}", addrs.error().Text());
        } else {
          list->clear();
          for (const auto& ip : *addrs) {
            if (!ip.IsLoopback() && !ip.IsLinkLocalUnicast()) list->push_back(ip.String());
          }
        }
      }
      auto host = component::resolver::NewHostValue(*list);
      if (!host) {
        return Fail(fmt::format("{} is not a valid value", common::utils::DefaultText(value)));
      }
      if (host->IsDomain) {
        // Follow the alias chain. A cycle that does not pass through `pattern` ends the walk, and so
        // does a chain longer than kMaxAliasChain, so that a table of chained aliases stays linear.
        std::string target = host->Domain;
        std::set<std::string> seen;
        // Example: a->b and b->c are in the trie and c->a is being added. The walk starts at a,
        // finds b, moves to b and finds c, which is the pattern, so the entry is refused. It ends
        // without error at a name that is unknown or maps to addresses.
        for (std::size_t steps = 0; steps < kMaxAliasChain; ++steps) {
          const auto* node = trie->Search(target);
          if (node == nullptr || !node->Data().IsDomain) break;
          const auto& found = node->Data();
          if (found.Domain == pattern) {
            return Fail(fmt::format("{}, there is a cycle in domain name mapping", pattern));
          }
          // A domain met for the second time means the walk is going round in a cycle without
          // `pattern`.
          if (!seen.insert(found.Domain).second) break;
          target = found.Domain;
        }
      }
      (void)trie->Insert(pattern, std::move(*host));
    }
  }
  // Runs once, after the last insertion, since the searches and insertions above work on the trie
  // while it grows.
  trie->Optimize();
  return trie;
}

// Plain patterns are gathered into one matcher, placed after the geosite and rule-set matchers:
// "a.com", "geosite:cn", "b.com" gives two matchers, the geosite one first.
common::Result<std::vector<std::shared_ptr<const constant::DomainMatcher>>> parseDomain(
    const std::vector<std::string>& list, DomainTrieSet* trie, std::string_view place,
    const RuleProviderMap& providers) {
  DomainMatchers out;
  DomainTrieSet own;
  // With a caller's trie the patterns are added to it, and the final matcher also covers what it
  // held before. If a later entry fails, those inserted so far remain in it.
  DomainTrieSet* t = trie ? trie : &own;
  for (const auto& entry : list) {
    if (HasPrefixFold(entry, kGeositePrefix)) {
      for (const auto& name : PrefixNames(entry)) {
        auto m = rules::matcher::NewGEOSITE(name, std::string(place));
        if (!m) return Unexpected(m.error());
        out.push_back(std::move(*m));
      }
    } else if (HasPrefixFold(entry, kRuleSetPrefix)) {
      for (const auto& name : PrefixNames(entry)) {
        auto m = parseDomainRuleSet(name, place, providers);
        if (!m) return Unexpected(m.error());
        out.push_back(std::move(*m));
      }
    } else {
      if (auto r = t->Insert(entry, true); !r) return Unexpected(r.error());
    }
  }
  if (!t->IsEmpty()) out.push_back(NewDomainSetMatcher(*t));
  return out;
}

std::shared_ptr<const constant::DomainMatcher> NewDomainSetMatcher(const DomainTrieSet& trie) {
  return std::make_shared<DomainSetMatcher>(component::trie::NewDomainSet(trie));
}

common::Result<std::vector<std::shared_ptr<const constant::IpMatcher>>> parseIPCIDR(
    const std::vector<std::string>& list, std::string_view place, const RuleProviderMap& providers) {
  IpMatchers out;
  // Created at the first plain entry, so a list of only geoip and rule-set entries builds no set.
  std::shared_ptr<component::cidr::IpCidrSet> set;
  for (const auto& entry : list) {
    if (HasPrefixFold(entry, kGeoipPrefix)) {
      for (const auto& code : PrefixNames(entry)) {
        auto m = rules::matcher::NewGEOIP(code, std::string(place), false, false);
        if (!m) return Unexpected(m.error());
        out.push_back(std::move(*m));
      }
    } else if (HasPrefixFold(entry, kRuleSetPrefix)) {
      for (const auto& name : PrefixNames(entry)) {
        auto m = parseIPRuleSet(name, place, providers);
        if (!m) return Unexpected(m.error());
        out.push_back(std::move(*m));
      }
    } else {
      if (!set) set = std::make_shared<component::cidr::IpCidrSet>();
      if (auto r = set->AddIpCidrForString(entry); !r) return Unexpected(r.error());
    }
  }
  if (set && !set->IsEmpty()) {
    // Merging comes after the last address is added and before the set is handed out as a const
    // matcher.
    if (auto r = set->Merge(); !r) return Unexpected(r.error());
    out.push_back(std::move(set));
  }
  return out;
}

// Refuses a provider of IP ranges, since it has no domains to match. A classical provider may mix
// rule kinds, so it is accepted with a warning.
common::Result<std::shared_ptr<const constant::DomainMatcher>> parseDomainRuleSet(
    std::string_view name, std::string_view place, const RuleProviderMap& providers) {
  auto p = FindProvider(name, providers);
  if (!p) return Unexpected(p.error());
  auto behavior = (*p)->Behavior();
  if (behavior == constant::RuleBehavior::IPCIDR) {
    return Fail(fmt::format("rule provider type error, except domain,actual {}", constant::String(behavior)));
  }
  if (behavior == constant::RuleBehavior::Classical) {
    logging::Warnln("{} provider is {}, only matching it contain domain rule", (*p)->Name(),
                    constant::String(behavior));
  }
  // The provider found above serves only for the checks; the matcher itself is given the name.
  return std::make_shared<rules::provider::RuleSet>(std::string(name), std::string(place), false, true);
}

// The counterpart for addresses: here a pure domain provider is refused, and a classical one again
// only draws a warning.
common::Result<std::shared_ptr<const constant::IpMatcher>> parseIPRuleSet(std::string_view name,
                                                                          std::string_view place,
                                                                          const RuleProviderMap& providers) {
  auto p = FindProvider(name, providers);
  if (!p) return Unexpected(p.error());
  auto behavior = (*p)->Behavior();
  if (behavior == constant::RuleBehavior::Domain) {
    return Fail(fmt::format("rule provider type error, except ipcidr,actual {}", constant::String(behavior)));
  }
  if (behavior == constant::RuleBehavior::Classical) {
    logging::Warnln("{} provider is {}, only matching it contain ip rule", (*p)->Name(),
                    constant::String(behavior));
  }
  return std::make_shared<rules::provider::RuleSet>(std::string(name), std::string(place), false, true);
}

}  // namespace config
