// GEOIP and SRC-GEOIP: the country of the destination (or source) address, or the pseudo-country
// "lan". In geodata mode each country has an address matcher from the GeoIP list; otherwise the
// country database is asked once per connection and direction, its answer kept in the Metadata.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/netip.h"
#include "constant/rule_iface.h"

namespace component::geodata::router {
class IPMatcher;
}

namespace rules::matcher {

inline constexpr std::string_view kLanCountry = "lan";

class GEOIP final : public constant::RuleGroup, public constant::IpMatcher {
 public:
  GEOIP(std::string country, std::string adapter, bool source, bool no_resolve)
      : country_(std::move(country)),
        adapter_(std::move(adapter)),
        is_source_ip_(source),
        no_resolve_ip_(no_resolve) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(constant::Metadata& metadata,
                                     const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return is_source_ip_ ? constant::RuleType::SrcGeoIP : constant::RuleType::GeoIP;
  }
  // A fresh answer with no Metadata to keep it in.
  bool MatchIp(const common::IP& ip) const override;
  int GetRecodeSize() const override;
  // "not geodata mode" outside geodata mode.
  common::Result<std::shared_ptr<const component::geodata::router::IPMatcher>> GetIPMatcher() const;
  const std::string& Country() const { return country_; }

 private:
  std::string country_;
  std::string adapter_;
  bool is_source_ip_;
  bool no_resolve_ip_;
};

// The view of a GEOIP rule for the DNS fallback filter: true when an answer address is neither a LAN
// address nor in the rule's country.
class DNSFallbackFilter final : public constant::IpMatcher {
 public:
  explicit DNSFallbackFilter(std::shared_ptr<const GEOIP> geoip) : geoip_(std::move(geoip)) {}
  bool MatchIp(const common::IP& ip) const override;

 private:
  std::shared_ptr<const GEOIP> geoip_;
};

// Private, unspecified, loopback, multicast or link-local unicast, or the fake-IP broadcast address.
bool IsLanIP(const common::IP& ip);

// The country is lower-cased; every country but "lan" needs the GeoIP data of the current mode,
// downloaded when missing.
common::Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool source,
                                                bool no_resolve);

}  // namespace rules::matcher
