// IP-CIDR and SRC-IP-CIDR: the destination (or source) address lies inside a prefix.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/netip.h"
#include "rules/matcher/base.h"

namespace rules::matcher {

class IPCIDR final : public Base {
 public:
  IPCIDR(common::Prefix ipnet, std::string adapter)
      : ipnet_(std::move(ipnet)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  // Resolves the host first unless the rule is a source or no-resolve rule. An IPv4 address never lies
  // in an IPv6 prefix, nor an IPv4-mapped address in an IPv4 prefix; a zone is ignored.
  std::pair<bool, std::string> Match(constant::Metadata& metadata,
                                     const constant::RuleMatchHelper& helper) override;
  // The prefix as parsed ("10.1.2.3/8" stays unmasked).
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override {
    return is_source_ip_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }
  bool IsSourceIP() const { return is_source_ip_; }
  bool NoResolveIP() const { return no_resolve_ip_; }

 private:
  friend std::function<void(IPCIDR&)> WithIPCIDRSourceIP(bool);
  friend std::function<void(IPCIDR&)> WithIPCIDRNoResolve(bool);
  common::Prefix ipnet_;
  std::string adapter_;
  bool is_source_ip_ = false;
  bool no_resolve_ip_ = false;
};

using IPCIDROption = std::function<void(IPCIDR&)>;
IPCIDROption WithIPCIDRSourceIP(bool source);
IPCIDROption WithIPCIDRNoResolve(bool no_resolve);

// "address/length"; a text without a length, or one that does not parse, fails with ErrPayload.
// Options apply in the order given.
common::Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view prefix, std::string adapter,
                                                  std::initializer_list<IPCIDROption> options = {});

}  // namespace rules::matcher
