/*
 * Turns GeoIP list records into an address set that answers membership queries, and wraps domain
 * or address matchers so that they give the opposite answer. The set is filled record by record,
 * merged once, then moved into a matcher handed out as a shared pointer to const. The negating
 * wrappers share ownership of what they wrap and forward queries to it, so it lives at least as
 * long as they do.
 */
#include "component/geodata/router/ip_matcher.h"

#include <array>
#include <cstring>

#include "component/cidr/ipcidr_set.h"

namespace component::geodata::router {

namespace {

class GeoIPMatcher final : public IPMatcher {
 public:
  GeoIPMatcher(cidr::IpCidrSet set, int count) : set_(std::move(set)), count_(count) {}
  bool Match(const common::IP& ip) const override { return set_.MatchIp(ip); }
  int Count() const override { return count_; }

 private:
  cidr::IpCidrSet set_;
  int count_;
};

class NotDomainMatcher final : public DomainMatcher {
 public:
  // The pointer is dereferenced on each call without a check, so it must not be null; the same
  // holds for NotIPMatcher.
  explicit NotDomainMatcher(std::shared_ptr<const DomainMatcher> m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view domain) const override { return !m_->ApplyDomain(domain); }
  int Count() const override { return m_->Count(); }

 private:
  std::shared_ptr<const DomainMatcher> m_;
};

class NotIPMatcher final : public IPMatcher {
 public:
  explicit NotIPMatcher(std::shared_ptr<const IPMatcher> m) : m_(std::move(m)) {}
  bool Match(const common::IP& ip) const override { return !m_->Match(ip); }
  int Count() const override { return m_->Count(); }

 private:
  std::shared_ptr<const IPMatcher> m_;
};

}  // namespace

common::Result<std::shared_ptr<const IPMatcher>> NewGeoIPMatcher(const std::vector<loader::CIDR>& records) {
  cidr::IpCidrSet set;
  for (const loader::CIDR& r : records) {
    common::IP ip;
    if (r.ip.size() == 4) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), r.ip.data(), 4);
      ip = common::IP::V4(b);
    } else if (r.ip.size() == 16) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), r.ip.data(), 16);
      ip = common::IP::V6(b);
    } else {
      return common::Fail(fmt::format("error when loading GeoIP: invalid IP: {}", r.ip));
    }
    const uint32_t max_bits = r.ip.size() * 8;
    // Comparing before the cast keeps a huge prefix from turning into a plausible int. A 4-byte
    // record has max_bits 32: prefix 24 stays 24, while 33 becomes -1, which AddIpCidr has to
    // refuse.
    const int bits = r.prefix > max_bits ? -1 : static_cast<int>(r.prefix);
    if (auto ok = set.AddIpCidr(common::Prefix(ip, bits)); !ok) {
      return common::Fail(common::Error::Wrap("error when loading GeoIP: " + ok.error().Text(), ok.error()));
    }
  }
  if (auto ok = set.Merge(); !ok) return common::Fail(ok.error());
  // The count is the number of input records, so duplicates and overlapping ranges still count
  // after the merge.
  return std::shared_ptr<const IPMatcher>(
      std::make_shared<GeoIPMatcher>(std::move(set), static_cast<int>(records.size())));
}

std::shared_ptr<const DomainMatcher> NewNotDomainMatcherGroup(std::shared_ptr<const DomainMatcher> m) {
  return std::make_shared<NotDomainMatcher>(std::move(m));
}

std::shared_ptr<const IPMatcher> NewNotIpMatcherGroup(std::shared_ptr<const IPMatcher> m) {
  return std::make_shared<NotIPMatcher>(std::move(m));
}

}  // namespace component::geodata::router
