// The wrapper of each top-level rule: it can be switched off at run time and counts how often the rule
// matched and missed, and when it last did. Every field is one atomic word; nothing locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "constant/rule_iface.h"
#include "rules/wrapper/atomic_time.h"

namespace rules::wrapper {

class RuleWrapper final : public constant::RuleWrapper {
 public:
  // `now` stamps hits and misses; the system clock when empty.
  explicit RuleWrapper(constant::RulePtr rule, ::common::SystemClock now = {})
      : rule_(std::move(rule)), now_(std::move(now)) {}

  std::string Adapter() const override { return rule_->Adapter(); }
  std::chrono::system_clock::time_point HitAt() const override { return hit_at_.Load(); }
  uint64_t HitCount() const override { return hit_count_.load(std::memory_order_relaxed); }
  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  // A disabled wrapper answers no match without asking the rule (so it triggers no lookup) and counts
  // nothing; otherwise the rule's answer is counted and returned unchanged.
  std::pair<bool, std::string> Match(constant::Metadata& metadata,
                                     const constant::RuleMatchHelper& helper) override;
  std::chrono::system_clock::time_point MissAt() const override { return miss_at_.Load(); }
  uint64_t MissCount() const override { return miss_count_.load(std::memory_order_relaxed); }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled, std::memory_order_relaxed); }
  constant::RulePtr Unwrap() const override { return rule_; }

  // The count first, then the time: a reader may see a new count with the previous time.
  void Hit();
  void Miss();

  const AtomicTime& HitAtTime() const { return hit_at_; }
  const AtomicTime& MissAtTime() const { return miss_at_; }

 private:
  std::chrono::system_clock::time_point Now() const;

  constant::RulePtr rule_;
  ::common::SystemClock now_;
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> hit_count_{0};
  AtomicTime hit_at_;
  std::atomic<uint64_t> miss_count_{0};
  AtomicTime miss_at_;
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule);

}  // namespace rules::wrapper
