// The content of a rule set (a strategy): filled entry by entry (Reset, Insert..., FinishInsert) or
// from a binary body, then only matched. A filled strategy is never changed again: a reload fills a
// fresh one and the provider installs it in one step, so matching takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.h"
#include "constant/metadata.h"
#include "constant/provider.h"
#include "constant/rule_iface.h"

namespace rules::provider {

// Fills up to the span's size; 0 only at the end of the data.
using ReadFn = std::function<common::Result<size_t>(std::span<uint8_t>)>;

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual constant::RuleBehavior Behavior() const = 0;
  // Accepted entries, or the count a binary header declared.
  virtual int Count() const = 0;
  virtual void FinishInsert() = 0;
  // A refused entry is logged and skipped.
  virtual void Insert(std::string_view entry) = 0;
  virtual bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const = 0;
  virtual void Reset() = 0;
};
using StrategyPtr = std::shared_ptr<RuleStrategy>;

// A strategy that can take a binary rule-set body as it stands.
class MrsRuleStrategy {
 public:
  virtual ~MrsRuleStrategy() = default;
  // Reads the body from `read`; `count` is the header's entry count.
  virtual common::Result<void> FromMrs(const ReadFn& read, int64_t count) = 0;
};

// An empty strategy for the behaviour: domain and ipcidr ones hold no set yet and match nothing; the
// classical one keeps `parse` for its lines.
StrategyPtr NewStrategy(constant::RuleBehavior behavior, constant::ParseRuleFunc parse);

}  // namespace rules::provider
