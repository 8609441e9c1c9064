/*
 * Turns each rule line into a rule object through the injected parser and keeps the results in
 * insertion order. A lookup walks that list and stops at the first rule that matches, so its cost
 * grows with the list.
 */
#include "rules/provider/classical_strategy.h"

#include <fmt/format.h>

#include "log/log.h"
#include "rules/matcher/payload.h"

namespace rules::provider {

void ClassicalStrategy::Insert(std::string_view line) {
  auto fail = [&](const common::Error& err) { logging::Warnln(kParseClassicalLog, line, err.Text()); };
  matcher::RulePayload p = matcher::ParseRulePayload(line, false);
  // Tested ahead of the parser, so these keywords are refused even when no parser was given.
  if (p.keyword == "MATCH" || p.keyword == "RULE-SET" || p.keyword == "SUB-RULE") {
    fail(common::Error(fmt::format(kUnsupportedClassicalRule, p.keyword)));
    return;
  }
  if (!parse_) {
    fail(common::Error("no rule parser"));
    return;
  }
  auto rule = parse_(p.keyword, p.payload, "", p.params, nullptr);
  if (!rule) {
    fail(rule.error());
    return;
  }
  rules_.push_back(std::move(*rule));
}

bool ClassicalStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  for (const constant::RulePtr& rule : rules_) {
    if (rule->Match(metadata, helper).first) return true;
  }
  return false;
}

}  // namespace rules::provider
