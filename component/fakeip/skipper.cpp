/*
 * Decides whether a name goes without a fake address: by the first matching rule, or, when there
 * are no rules, by a matcher list read according to Mode.
 */
#include "component/fakeip/skipper.h"

#include "constant/metadata.h"

namespace component::fakeip {

bool Skipper::ShouldSkipped(std::string_view domain) const {
  if (!Rules.empty()) {
    constant::Metadata m;
    m.Host = std::string(domain);
    const constant::RuleMatchHelper none;  // neither name resolution nor process look-up
    for (const auto& rule : Rules) {
      auto [matched, target] = rule->Match(m, none);
      if (matched) return target == TargetRealIP;
    }
    return false;
  }
  bool listed = false;
  for (const auto& h : Host) {
    if (h->MatchDomain(domain)) {
      listed = true;
      break;
    }
  }
  // Each mode but WhiteList skips the listed names, so an empty list skips nothing there and
  // everything under WhiteList.
  return Mode == constant::FilterMode::WhiteList ? !listed : listed;
}

}  // namespace component::fakeip
