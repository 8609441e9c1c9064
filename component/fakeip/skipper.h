// The fake-IP filter: which names get their real addresses instead of fake ones.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "constant/dns.h"
#include "constant/rule_iface.h"

namespace component::fakeip {

// Targets of the filter's rules.
inline constexpr char TargetFakeIP[] = "fake-ip";
inline constexpr char TargetRealIP[] = "real-ip";

struct Skipper {
  // Domain rules of the rule mode, in order; when present they alone decide.
  constant::RuleList Rules;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> Host;
  constant::FilterMode Mode = constant::FilterMode::BlackList;

  // True when `domain` (no trailing dot) gets no fake address.
  bool ShouldSkipped(std::string_view domain) const;
};

using SkipperPtr = std::shared_ptr<const Skipper>;

}  // namespace component::fakeip
