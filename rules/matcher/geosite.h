// GEOSITE: the host name is in a named site list of the GeoSite list file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "constant/rule_iface.h"

namespace component::geodata::router {
class DomainMatcher;
}

namespace rules::matcher {

class GEOSITE final : public constant::RuleGroup, public constant::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter)
      : country_(std::move(country)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  // The sniffed host when there is one, else Host.
  std::pair<bool, std::string> Match(constant::Metadata& metadata,
                                     const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::GeoSite; }
  bool MatchDomain(std::string_view domain) const override;
  int GetRecodeSize() const override;
  common::Result<std::shared_ptr<const component::geodata::router::DomainMatcher>> GetDomainMatcher() const;

 private:
  std::string country_;
  std::string adapter_;
};

// Needs the GeoSite data (downloaded when missing) and the named list in it.
common::Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view name, std::string adapter);

}  // namespace rules::matcher
