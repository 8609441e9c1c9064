// The process rules: the local program's name (PROCESS-NAME...) or full path (PROCESS-PATH...),
// compared without regard to case, by regular expression or by glob.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "rules/matcher/base.h"
#include "rules/matcher/regex.h"

namespace rules::matcher {

class Process final : public Base {
 public:
  Process(std::string pattern, constant::RuleType kind, std::optional<Regex> regexp, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  // Asks for the process lookup first; without one the name and path are empty.
  std::pair<bool, std::string> Match(constant::Metadata& metadata,
                                     const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return rule_type_; }

 private:
  std::string pattern_;
  std::string lower_pattern_;  // the glob kinds compare lower-cased
  constant::RuleType rule_type_;
  std::optional<Regex> regexp_;
  std::string adapter_;
};

// `kind` is one of the six process kinds; the two regex kinds compile the pattern like DOMAIN-REGEX.
common::Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string adapter,
                                                    constant::RuleType kind);

}  // namespace rules::matcher
