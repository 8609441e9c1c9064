// DSCP: the connection's DSCP value lies in one of the ranges ("*" matches every connection).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/utils/ranges.h"
#include "rules/matcher/base.h"

namespace rules::matcher {

class DSCP final : public Base {
 public:
  DSCP(common::utils::IntRanges<uint8_t> ranges, std::string payload, std::string adapter)
      : ranges_(std::move(ranges)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DSCP; }

 private:
  common::utils::IntRanges<uint8_t> ranges_;
  std::string payload_;
  std::string adapter_;
};

// A parse failure reads "parse DSCP rule fail: " and the parse error; a value above 63 fails with
// kErrDSCPRange (checked before values are cut to 8 bits, so 300 is refused rather than read as 44).
common::Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view ranges, std::string adapter);

}  // namespace rules::matcher
