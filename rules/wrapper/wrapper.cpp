/*
 * Asks the wrapped rule and turns its final answer into a count and a timestamp, a match going to
 * one pair of fields and a miss to the other. The clock is read after the rule has answered.
 */
#include "rules/wrapper/wrapper.h"

namespace rules::wrapper {

std::pair<bool, std::string> RuleWrapper::Match(constant::Metadata& metadata,
                                                const constant::RuleMatchHelper& helper) {
  if (IsDisabled()) return {false, {}};
  auto res = rule_->Match(metadata, helper);
  // A provisional answer is asked again once the address is known; only the final one counts.
  if (helper.ResolvePending && helper.ResolvePending()) return res;
  if (res.first) {
    Hit();
  } else {
    Miss();
  }
  return res;
}

void RuleWrapper::Hit() {
  // Relaxed order is enough: the counter stands alone, and no other data is published through it.
  hit_count_.fetch_add(1, std::memory_order_relaxed);
  hit_at_.Store(Now());
}

void RuleWrapper::Miss() {
  miss_count_.fetch_add(1, std::memory_order_relaxed);
  miss_at_.Store(Now());
}

std::chrono::system_clock::time_point RuleWrapper::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule) {
  return std::make_shared<RuleWrapper>(std::move(rule));
}

}  // namespace rules::wrapper
