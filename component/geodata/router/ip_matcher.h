// Address matchers built from a GeoIP list entry, and the negating views of both matcher kinds.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "component/geodata/loader/records.h"
#include "component/geodata/router/domain_matcher.h"

namespace component::geodata::router {

// Built once, then asked by any number of threads without locks.
class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool Match(const common::IP& ip) const = 0;
  virtual int Count() const = 0;
};

// Records of 4 bytes are IPv4, of 16 bytes IPv6 (an IPv4-mapped one stays IPv6); any other length
// fails with "error when loading GeoIP: invalid IP: <bytes>", a prefix beyond the family's bits with
// "error when loading GeoIP: <cause>".
common::Result<std::shared_ptr<const IPMatcher>> NewGeoIPMatcher(const std::vector<loader::CIDR>& records);

// The negation of the wrapped matcher, with its Count.
std::shared_ptr<const DomainMatcher> NewNotDomainMatcherGroup(std::shared_ptr<const DomainMatcher> m);
std::shared_ptr<const IPMatcher> NewNotIpMatcherGroup(std::shared_ptr<const IPMatcher> m);

}  // namespace component::geodata::router
