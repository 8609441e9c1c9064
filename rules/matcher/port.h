// SRC-PORT, DST-PORT and IN-PORT: the port lies in one of the ranges.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/utils/ranges.h"
#include "rules/matcher/base.h"

namespace rules::matcher {

class Port final : public Base {
 public:
  Port(std::string port, constant::RuleType kind, common::utils::IntRanges<uint16_t> ranges,
       std::string adapter)
      : port_(std::move(port)),
        rule_type_(kind),
        port_ranges_(std::move(ranges)),
        adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return rule_type_; }

 private:
  std::string port_;
  constant::RuleType rule_type_;
  common::utils::IntRanges<uint16_t> port_ranges_;
  std::string adapter_;
};

// `kind` is SrcPort, DstPort or InPort. A text that does not parse fails with "payloadRule error, " and
// the parse error; one that gives no range ("*", blank) with "payloadRule error".
common::Result<std::shared_ptr<Port>> NewPort(std::string_view ranges, std::string adapter,
                                              constant::RuleType kind);

}  // namespace rules::matcher
