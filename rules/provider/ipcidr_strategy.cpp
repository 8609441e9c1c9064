/*
 * Collects prefixes into one address set that FinishInsert merges before lookups, or takes a ready
 * set from the binary form. On the text path the count is of accepted entries, not of the ranges
 * left after merging.
 */
#include "rules/provider/ipcidr_strategy.h"

#include "log/log.h"
#include "rules/provider/count.h"

namespace rules::provider {

int IpcidrStrategy::Count() const { return ClampCount(count_); }

void IpcidrStrategy::Reset() {
  // Installs a new object, so a holder of the pointer from ToIpCidr keeps the old set unchanged.
  set_ = std::make_shared<component::cidr::IpCidrSet>();
  count_ = 0;
}

void IpcidrStrategy::Insert(std::string_view entry) {
  if (!set_) set_ = std::make_shared<component::cidr::IpCidrSet>();
  if (!set_->AddIpCidrForString(entry)) {
    logging::Warnln(kInvalidIpcidrLog, entry);
    return;
  }
  ++count_;
}

void IpcidrStrategy::FinishInsert() {
  if (set_) (void)set_->Merge();
}

bool IpcidrStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // Has to run before DstIP is read, because resolving may fill it in.
  if (helper.ResolveIP) helper.ResolveIP();
  return set_ != nullptr && set_->MatchIp(metadata.DstIP);
}

common::Result<void> IpcidrStrategy::FromMrs(const ReadFn& read, int64_t count) {
  auto set = component::cidr::ReadIpCidrSet(read);
  if (!set) return common::Fail(set.error());
  set_ = std::make_shared<component::cidr::IpCidrSet>(std::move(*set));
  count_ = count;
  return {};
}

}  // namespace rules::provider
