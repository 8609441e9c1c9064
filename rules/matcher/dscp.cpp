#include "rules/matcher/dscp.h"

#include "rules/matcher/errors.h"

namespace rules::matcher {

std::pair<bool, std::string> DSCP::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) {
  return {ranges_.Check(metadata.DSCP), adapter_};
}

common::Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view ranges, std::string adapter) {
  // Read at full width so that a value above 63 is refused instead of being cut to 8 bits.
  auto wide = common::utils::NewUnsignedRanges<uint64_t>(ranges);
  if (!wide) return common::Fail(common::Wrapf(wide.error(), "parse DSCP rule fail: {}", wide.error()));
  common::utils::IntRanges<uint8_t> narrow;
  for (const auto& r : *wide) {
    if (r.End() > 63) return common::Fail(std::string(kErrDSCPRange));
    narrow.emplace_back(static_cast<uint8_t>(r.Start()), static_cast<uint8_t>(r.End()));
  }
  return std::make_shared<DSCP>(std::move(narrow), std::string(ranges), std::move(adapter));
}

}  // namespace rules::matcher
