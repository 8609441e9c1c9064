// The RULE-SET rule: tests a connection against the rule provider of its name, looked up in the
// dispatcher's current provider table at every match. A set that reaches itself again through logic
// rules is cut off kMaxRuleSetDepth levels deep: from there until the outermost RULE-SET test returns,
// every RULE-SET test answers no match, and the rule that was cut logs that once.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "constant/provider_iface.h"
#include "constant/rule_iface.h"

namespace rules::provider {

inline constexpr int kMaxRuleSetDepth = 32;

class RuleSet final : public constant::Rule, public constant::DomainMatcher, public constant::IpMatcher {
 public:
  // `view` is the provider view to look the name up in; the process-wide dispatcher when null.
  RuleSet(std::string provider_name, std::string adapter, bool is_src, bool no_resolve_ip,
          constant::ProviderTunnel* view = nullptr);

  std::string Adapter() const override { return adapter_; }
  // With source matching, the source and destination fields are exchanged for the provider's test and
  // exchanged back afterwards, and nothing is resolved.
  std::pair<bool, std::string> Match(constant::Metadata& metadata,
                                     const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return name_; }
  std::vector<std::string> ProviderNames() const override { return {name_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }

  // The name or the address alone, as a DNS policy asks it.
  bool MatchDomain(std::string_view domain) const override;
  bool MatchIp(const common::IP& ip) const override;

 private:
  bool matchProvider(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const;

  const std::string name_;
  const std::string adapter_;
  const bool is_src_;
  const bool no_resolve_ip_;
  constant::ProviderTunnel* const view_;
  mutable std::atomic<bool> cut_logged_{false};
};

}  // namespace rules::provider
