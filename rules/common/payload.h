// Splitting of one rule line into keyword, payload, target and parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rules::common {

struct RulePayload {
  std::string keyword;  // upper-cased
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// Splits at every "," and trims blanks (only the space character) around each field. With
// `need_target` the line reads keyword, payload, target, parameters; without it keyword, payload,
// parameters. MATCH takes its second field as the target; AND, OR, NOT, SUB-RULE and the regex
// keywords join the fields between keyword and target back into the payload and take no parameters.
// Never fails.
RulePayload ParseRulePayload(std::string_view line, bool need_target);

}  // namespace rules::common
