// IP-ASN and SRC-IP-ASN: the autonomous system owning the destination (or source) address, by the
// ASN database. Every match stores "<number> <organisation>" in the Metadata.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "rules/matcher/base.h"

namespace rules::matcher {

class ASN final : public Base {
 public:
  ASN(std::string asn, std::string adapter, bool source, bool no_resolve)
      : asn_(std::move(asn)),
        adapter_(std::move(adapter)),
        is_source_ip_(source),
        no_resolve_ip_(no_resolve) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata,
                                     const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override {
    return is_source_ip_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
  }

 private:
  std::string asn_;
  std::string adapter_;
  bool is_source_ip_;
  bool no_resolve_ip_;
};

// The number is kept as written; the ASN database is downloaded when missing.
common::Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string adapter, bool source,
                                              bool no_resolve);

}  // namespace rules::matcher
