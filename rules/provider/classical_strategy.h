// The classical strategy: ordinary rule lines without target, matched in order.
#pragma once

#include <string_view>

#include "rules/provider/strategy.h"

namespace rules::provider {

inline constexpr std::string_view kUnsupportedClassicalRule =
    "unsupported rule type on classical rule-set: {}";
inline constexpr std::string_view kParseClassicalLog = "parse classical rule [{}] error: {}";

class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(constant::ParseRuleFunc parse) : parse_(std::move(parse)) {}

  constant::RuleBehavior Behavior() const override { return constant::RuleBehavior::Classical; }
  int Count() const override { return static_cast<int>(rules_.size()); }
  void FinishInsert() override {}
  // MATCH, RULE-SET and SUB-RULE lines are refused; every refusal is logged and the line skipped.
  void Insert(std::string_view line) override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override { rules_.clear(); }

 private:
  constant::RuleList rules_;
  constant::ParseRuleFunc parse_;
};

}  // namespace rules::provider
