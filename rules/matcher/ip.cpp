// The address rules: IPCIDR and IPSuffix.
#include "rules/matcher/errors.h"
#include "rules/matcher/ipcidr.h"
#include "rules/matcher/ipsuffix.h"

namespace rules::matcher {

using constant::Metadata;
using constant::RuleMatchHelper;

namespace {

// The address a rule tests, after the lazy name lookup when the rule allows one.
const common::IP& ChosenIP(Metadata& metadata, const RuleMatchHelper& helper, bool source, bool no_resolve) {
  // The callback may be unset, hence the test. It has to run before DstIP is read, since the
  // lookup is what can fill that field; a source address needs no lookup.
  if (!no_resolve && !source && helper.ResolveIP) helper.ResolveIP();
  return source ? metadata.SrcIP : metadata.DstIP;
}

}  // namespace

IPCIDROption WithIPCIDRSourceIP(bool source) {
  // The flag is captured by value, so the option stays valid after this call returns.
  return [source](IPCIDR& r) { r.is_source_ip_ = source; };
}

IPCIDROption WithIPCIDRNoResolve(bool no_resolve) {
  return [no_resolve](IPCIDR& r) { r.no_resolve_ip_ = no_resolve; };
}

std::pair<bool, std::string> IPCIDR::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const common::IP& ip = ChosenIP(metadata, helper, is_source_ip_, no_resolve_ip_);
  // A host that was not resolved leaves an invalid address, which counts as no match and not as an
  // error.
  if (!ip.IsValid()) return {false, adapter_};
  // The zone is removed before the test, so fe80::1%eth0 is compared as fe80::1.
  bool in = ip.Zone().empty() ? ipnet_.Contains(ip) : ipnet_.Contains(ip.WithZone({}));
  return {in, adapter_};
}

common::Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view prefix, std::string adapter,
                                                  std::initializer_list<IPCIDROption> options) {
  auto ipnet = common::Prefix::Parse(prefix);
  if (!ipnet) return common::Fail(ErrPayload);
  auto rule = std::make_shared<IPCIDR>(std::move(*ipnet), std::move(adapter));
  // Options run after construction, so a later one overrides an earlier one that sets the same
  // flag.
  for (const IPCIDROption& o : options) o(*rule);
  return rule;
}

std::pair<bool, std::string> IPSuffix::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const common::IP& ip = ChosenIP(metadata, helper, is_source_ip_, no_resolve_ip_);
  if (!ip.IsValid()) return {false, adapter_};
  std::string_view got = ip.Bytes();
  if (got.size() != ip_bytes_.size()) return {false, adapter_};
  const size_t n = got.size();
  const size_t whole = static_cast<size_t>(bits_) / 8;
  if (got.substr(n - whole) != std::string_view(ip_bytes_).substr(n - whole)) return {false, adapter_};
  // With a full-length suffix, rest is 0 and this block is skipped; otherwise the index below
  // would wrap around, as no byte is left before the compared ones.
  if (int rest = bits_ % 8; rest != 0) {
    const auto mask = static_cast<uint8_t>((1u << rest) - 1);
    const size_t i = n - whole - 1;
    if ((static_cast<uint8_t>(got[i]) & mask) != (static_cast<uint8_t>(ip_bytes_[i]) & mask)) {
      return {false, adapter_};
    }
  }
  return {true, adapter_};
}

common::Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view prefix, std::string adapter,
                                                      bool source, bool no_resolve) {
  auto ipnet = common::Prefix::Parse(prefix);
  if (!ipnet) return common::Fail(ErrPayload);
  // The address bytes are stored unmasked, because the low bits that a prefix mask would clear are
  // the ones compared here.
  return std::make_shared<IPSuffix>(std::string(ipnet->Addr().Bytes()), ipnet->Bits(), std::string(prefix),
                                    std::move(adapter), source, no_resolve);
}

}  // namespace rules::matcher
