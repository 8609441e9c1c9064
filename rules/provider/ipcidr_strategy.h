// The ipcidr strategy: prefixes kept as merged address ranges.
#pragma once

#include <memory>

#include "component/cidr/ipcidr_set.h"
#include "rules/provider/strategy.h"

namespace rules::provider {

inline constexpr std::string_view kInvalidIpcidrLog = "invalid Ipcidr:[{}]";

class IpcidrStrategy final : public RuleStrategy, public MrsRuleStrategy {
 public:
  constant::RuleBehavior Behavior() const override { return constant::RuleBehavior::IPCIDR; }
  int Count() const override;
  void FinishInsert() override;
  void Insert(std::string_view entry) override;
  // Asks the helper to resolve first; then whether the set holds DstIP.
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  common::Result<void> FromMrs(const ReadFn& read, int64_t count) override;

  // The set as a route address set; null while there is none.
  std::shared_ptr<const component::cidr::IpCidrSet> ToIpCidr() const { return set_; }

 private:
  int64_t count_ = 0;
  std::shared_ptr<component::cidr::IpCidrSet> set_;
};

}  // namespace rules::provider
