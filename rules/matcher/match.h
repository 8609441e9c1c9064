// MATCH: the catch-all at the end of a list. (The record cannot be called Match in C++: a member of
// that name would be its constructor.)
#pragma once

#include <string>

#include "rules/matcher/base.h"

namespace rules::matcher {

class MatchRule final : public Base {
 public:
  explicit MatchRule(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata&, const constant::RuleMatchHelper&) override {
    return {true, adapter_};
  }
  std::string Payload() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::Match; }

 private:
  std::string adapter_;
};

}  // namespace rules::matcher
