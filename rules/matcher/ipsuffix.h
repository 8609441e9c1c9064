// IP-SUFFIX and SRC-IP-SUFFIX: the last `bits` bits of the address equal those of the rule's address.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "rules/matcher/base.h"

namespace rules::matcher {

class IPSuffix final : public Base {
 public:
  IPSuffix(std::string ip_bytes, int bits, std::string payload, std::string adapter, bool source,
           bool no_resolve)
      : ip_bytes_(std::move(ip_bytes)),
        bits_(bits),
        payload_(std::move(payload)),
        adapter_(std::move(adapter)),
        is_source_ip_(source),
        no_resolve_ip_(no_resolve) {}
  std::string Adapter() const override { return adapter_; }
  // Resolves first like IPCIDR; addresses of the other family (by byte length: an IPv4-mapped address
  // counts as IPv6) never match.
  std::pair<bool, std::string> Match(constant::Metadata& metadata,
                                     const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return is_source_ip_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
  }

 private:
  std::string ip_bytes_;  // 4 bytes for IPv4, 16 otherwise, network order
  int bits_;
  std::string payload_;
  std::string adapter_;
  bool is_source_ip_;
  bool no_resolve_ip_;
};

// "address/suffix length", parsed like an address prefix (ErrPayload on failure).
common::Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view prefix, std::string adapter,
                                                      bool source, bool no_resolve);

}  // namespace rules::matcher
