// The section parsers behind ParseRawConfig, each over its part of the raw configuration.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "config/config.h"
#include "config/raw_config.h"

namespace config {

// Rules, sub-rules, rule providers, hosts and matcher lists.
common::Result<RuleProviderMap> parseRuleProviders(const RawConfig& cfg);
// Needs the proxies and rule providers to be parsed already, because the rules of each list are
// checked against both. On success the pointer is not null; without sub-rules it points to an
// empty table.
common::Result<std::shared_ptr<constant::SubRuleTable>> parseSubRules(const RawConfig& cfg,
                                                                      const ProxyMap& proxies,
                                                                      const RuleProviderMap& providers);
// `path` holds the names entered before `name`, and a reference back to one of them counts as a
// cycle. A `name` that is not in the table passes.
common::Result<void> verifySubRuleCircularReferences(const std::string& name,
                                                     const constant::SubRuleTable& table,
                                                     std::vector<std::string> path);
// `sub_rules` may be null when SUB-RULE targets are not available. `list_name` appears in errors,
// and the exact value "rules" also decides that the rules are wrapped.
common::Result<constant::RuleList> parseRules(const std::vector<std::string>& lines, const ProxyMap& proxies,
                                              const RuleProviderMap& providers,
                                              const constant::SubRuleTable* sub_rules,
                                              std::string_view list_name);
// Fails on a value that is no valid host entry or on an alias cycle it detects; the trie is
// returned already optimized.
common::Result<std::shared_ptr<HostsTrie>> parseHosts(const RawConfig& cfg);
using DomainTrieSet = component::trie::DomainTrie<bool>;
// `trie` may be null; otherwise it stays the caller's and receives the plain patterns of the list.
// An empty list gives no matchers unless that trie already holds patterns.
common::Result<std::vector<std::shared_ptr<const constant::DomainMatcher>>> parseDomain(
    const std::vector<std::string>& list, DomainTrieSet* trie, std::string_view place,
    const RuleProviderMap& providers);
// The domain set of a trie's patterns as a matcher.
std::shared_ptr<const constant::DomainMatcher> NewDomainSetMatcher(const DomainTrieSet& trie);
// Plain addresses and ranges share one merged set at the end of the result; each geoip code or
// rule-set name gets a matcher of its own.
common::Result<std::vector<std::shared_ptr<const constant::IpMatcher>>> parseIPCIDR(
    const std::vector<std::string>& list, std::string_view place, const RuleProviderMap& providers);
// `name` comes without the "rule-set:" prefix and must be a key of `providers`.
common::Result<std::shared_ptr<const constant::DomainMatcher>> parseDomainRuleSet(
    std::string_view name, std::string_view place, const RuleProviderMap& providers);
common::Result<std::shared_ptr<const constant::IpMatcher>> parseIPRuleSet(std::string_view name,
                                                                          std::string_view place,
                                                                          const RuleProviderMap& providers);

// The interface addresses of the machine, in the order the system gives them.
common::Result<std::vector<common::IP>> InterfaceAddresses();

// DNS.
common::Result<DNS> parseDNS(const RawConfig& cfg, const RuleProviderMap& providers);
common::Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers,
                                                             bool respect_rules, bool prefer_h3);
// Returns a plain string, so a failure cannot be told through a Result as with the functions
// around it.
std::string parsePureDNSServer(std::string_view server);
common::Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view default_port);
common::Result<std::vector<dns::Policy>> parseNameServerPolicy(const common::orderedmap::ValueMapPtr& policy,
                                                               const RuleProviderMap& providers,
                                                               bool respect_rules, bool prefer_h3);
// Takes no proxy map, so unlike parseRules it cannot check a rule's target against the configured
// outbounds.
common::Result<constant::RuleList> parseFakeIPRules(const std::vector<std::string>& lines,
                                                    const RuleProviderMap& providers);

// TUN, TUIC server, listeners, users and sniffer.
void parseTun(const DNS& dns, General& general, const RawTun& tun);
TuicServer parseTuicServer(const RawTuicServer& raw);
common::Result<ListenerMap> parseListeners(const RawConfig& cfg);
// There is no error result here, so a caller cannot learn from the return type that an entry was
// unusable.
std::vector<transport::socks5::AuthUser> parseAuthentication(const std::vector<std::string>& list);
common::Result<component::sniffer::Config> parseSniffer(const RawSniffer& raw,
                                                        const RuleProviderMap& providers);

// Proxies, groups and providers.
struct ParsedProxies {
  // The map that parseRules and parseSubRules expect, so proxies have to be parsed before rules.
  ProxyMap proxies;
  ProviderMap providers;
};
common::Result<ParsedProxies> parseProxies(const RawConfig& cfg);
// The result carries only success or failure; any new order is found in the caller's own vector.
common::Result<void> proxyGroupsDagSort(std::vector<common::structure::Value>& groups);
common::Result<void> validateDialerProxies(const ProxyMap& proxies);

}  // namespace config
