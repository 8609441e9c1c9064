// The rule parser: one rule line, already split by rules::matcher::ParseRulePayload, becomes a Rule.
//
// The keyword table lives in parser.cpp. Configured lines name their target; lines of rule sets and
// parts of logic rules have none. Nothing is logged here: callers decorate the errors.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "constant/rule_iface.h"

namespace rules {

// Builds one rule. The keyword is compared exactly (the splitter upper-cases it); an empty payload is
// refused for every keyword but "MATCH". The parameters "src" and "no-resolve" are read by the
// address, geo and rule-set kinds ("src" implies "no-resolve"); others are ignored. `sub_rules` goes
// to SUB-RULE rules alone (see rules/logic/logic.h for its lifetime) and may be null. Constructor
// errors are returned unchanged.
common::Result<constant::RulePtr> ParseRule(std::string_view keyword, std::string_view payload,
                                            std::string_view target, const std::vector<std::string>& params,
                                            const constant::SubRuleTable* sub_rules);

}  // namespace rules
