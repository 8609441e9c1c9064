// AND, OR, NOT and SUB-RULE: rules made of other rules, written in parentheses inside the payload
// ("((DOMAIN,a.test),(NETWORK,udp))"). The parts are parsed through the parse function handed in, so
// logic rules nest, up to rules::matcher::kMaxParseDepth levels.
//
// SUB-RULE tests its one condition and, when it holds, hands the decision to the sub-rule list named
// by its target: the first rule of that list that matches gives the target the dispatcher uses. The
// rule keeps a pointer to the table of lists it was parsed with, so lists added to the table later are
// seen; the table must stay where it is, and outlive the rule.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "constant/rule_iface.h"
#include "rules/matcher/base.h"

namespace rules::logic {

inline constexpr std::string_view kErrPayloadFormat = "payload format error";
inline constexpr std::string_view kErrMissingOpen = "missing '('";
inline constexpr std::string_view kErrMissingClose = "format error is missing )";
inline constexpr std::string_view kErrNotOneRule = "not rule must contain one rule";
inline constexpr std::string_view kErrSubRuleOneRule = "Sub-Rule rule must contain one rule";

// The byte positions of one "(" and its matching ")".
struct Range {
  size_t start = 0;
  size_t end = 0;
  // Whether the pair (start, end) lies strictly inside this one.
  bool containRange(size_t start, size_t end) const { return this->start < start && end < this->end; }
};

class Logic final : public matcher::Base {
 public:
  Logic(std::string payload, std::string adapter, constant::RuleType kind, constant::RuleList rules,
        const constant::SubRuleTable* sub_rules);

  std::string Adapter() const override { return adapter_; }
  // The same helper goes to every part. A SUB-RULE answers with the target found in its list.
  std::pair<bool, std::string> Match(constant::Metadata& metadata,
                                     const constant::RuleMatchHelper& helper) override;
  // AND and OR read "((Kind,payload) && (Kind,payload))" or with " || ", NOT "(!(Kind,payload))";
  // SUB-RULE keeps the payload as written.
  std::string Payload() const override;
  // The parts' provider names in part order (for SUB-RULE those of its condition alone).
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return rule_type_; }

  const constant::RuleList& Rules() const { return rules_; }

 private:
  std::pair<bool, std::string> matchSubRules(constant::Metadata& metadata,
                                             const constant::RuleMatchHelper& helper,
                                             const std::string& name) const;

  mutable std::string payload_;
  mutable std::once_flag payload_once_;
  std::string adapter_;
  constant::RuleType rule_type_;
  constant::RuleList rules_;
  const constant::SubRuleTable* sub_rules_;
};

common::Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string adapter,
                                              const constant::ParseRuleFunc& parse);
common::Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string adapter,
                                             const constant::ParseRuleFunc& parse);
// Exactly one part, else kErrNotOneRule.
common::Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string adapter,
                                              const constant::ParseRuleFunc& parse);
// The payload is one condition ("(NETWORK,tcp)", else kErrSubRuleOneRule); `list` names the sub-rule
// list. `sub_rules` may be null: every list is then empty.
common::Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string list,
                                                  const constant::SubRuleTable* sub_rules,
                                                  const constant::ParseRuleFunc& parse);

}  // namespace rules::logic
