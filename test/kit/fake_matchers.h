// Matchers that rules and DNS policies take, over a fixed prefix or domain suffix.
#pragma once

#include <string>
#include <string_view>

#include "common/netip.h"
#include "constant/rule_iface.h"

namespace testkit {

struct PrefixMatcher final : constant::IpMatcher {
  explicit PrefixMatcher(std::string_view p) : prefix(*common::Prefix::Parse(p)) {}
  bool MatchIp(const common::IP& ip) const override { return prefix.Contains(ip); }
  common::Prefix prefix;
};

// Matches the suffix itself and every name below it.
struct SuffixMatcher final : constant::DomainMatcher {
  explicit SuffixMatcher(std::string s) : suffix(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override {
    return d == suffix || (d.size() > suffix.size() && d.ends_with("." + suffix));
  }
  std::string suffix;
};

}  // namespace testkit
