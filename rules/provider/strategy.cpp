/*
 * Maps a rule-set behaviour to a new, unfilled strategy; only the classical one receives the
 * parser.
 */
#include "rules/provider/strategy.h"

#include "rules/provider/classical_strategy.h"
#include "rules/provider/domain_strategy.h"
#include "rules/provider/ipcidr_strategy.h"

namespace rules::provider {

StrategyPtr NewStrategy(constant::RuleBehavior behavior, constant::ParseRuleFunc parse) {
  switch (behavior) {
    case constant::RuleBehavior::Domain:
      return std::make_shared<DomainStrategy>();
    case constant::RuleBehavior::IPCIDR:
      return std::make_shared<IpcidrStrategy>();
    case constant::RuleBehavior::Classical:
      return std::make_shared<ClassicalStrategy>(std::move(parse));
  }
  // Reached only by a value outside the three cases, so callers get null for it.
  return nullptr;
}

}  // namespace rules::provider
