// Splitting of one rule line into keyword, payload, target and parameters.
//
// A configured line reads keyword, payload, target, then parameters; a line of a rule set or a part of
// a logic rule has no target. The keyword is upper-cased; fields are split at every "," and trimmed of
// blanks (only the space character). Never fails: a line without a comma has an empty payload, which
// ParseRule then refuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rules::matcher {

struct RulePayload {
  std::string keyword;
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// The two parameters a rule line may carry; compared exactly.
inline constexpr std::string_view kParamSrc = "src";
inline constexpr std::string_view kParamNoResolve = "no-resolve";

RulePayload ParseRulePayload(std::string_view line, bool need_target);

}  // namespace rules::matcher
