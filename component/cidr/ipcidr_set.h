// IpCidrSet: a set of IP addresses collected as prefixes, merged once into sorted disjoint ranges, then
// looked up by binary search. IPv4 and IPv6 are separate families: an IPv4-mapped IPv6 address is not
// inside an IPv4 range. A set is built by one task; after Merge (or ReadIpCidrSet) it is read-only
// and may be shared by any number of readers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "constant/rule_iface.h"

namespace component::cidr {

inline constexpr std::string_view ErrVersionInvalid = "version is invalid";
inline constexpr std::string_view ErrLengthInvalid = "length is invalid";

// Both ends included, one family, from <= to, no zone.
struct IpRange {
  common::IP from;
  common::IP to;
  bool operator==(const IpRange&) const = default;
};

class IpCidrSet final : public constant::IpMatcher {
 public:
  IpCidrSet() = default;

  // A prefix text ("10.0.0.0/8", "2001:db8::/32") or a single address; a parse error is returned.
  common::Result<void> AddIpCidrForString(std::string_view text);
  // Adds the masked prefix's range; "not valid ipcidr range: <prefix>" for a length beyond the family.
  common::Result<void> AddIpCidr(const common::Prefix& prefix);
  // Sorts and unions the ranges added so far (overlapping and adjacent ones of a family become one).
  // Must run after the last add and before any lookup.
  common::Result<void> Merge();

  // The address's zone is dropped first.
  bool IsContain(const common::IP& ip) const;
  bool MatchIp(const common::IP& ip) const override { return !IsEmpty() && IsContain(ip); }
  bool IsEmpty() const { return v4_.empty() && v6_.empty(); }

  // The ranges, IPv4 before IPv6, each family in address order once merged.
  std::vector<IpRange> Ranges() const;
  size_t Size() const { return v4_.size() + v6_.size(); }

 private:
  using U128 = unsigned __int128;
  friend common::Result<IpCidrSet> ReadIpCidrSet(
      const std::function<common::Result<size_t>(std::span<uint8_t>)>& read);

  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
};

// Reads the binary form: version byte 1, a big-endian signed 64-bit count of ranges (> 0), then per
// range its from and to addresses as 16 bytes each (IPv4-mapped ones read as IPv4). The ranges are
// taken as stored, expected sorted and disjoint. `read` fills up to the span's size and returns 0 only
// at the end of the data; exactly the body's bytes are consumed. Room grows only with ranges read.
common::Result<IpCidrSet> ReadIpCidrSet(
    const std::function<common::Result<size_t>(std::span<uint8_t>)>& read);
// Same, from memory; `in` is advanced past the body.
common::Result<IpCidrSet> ReadIpCidrSet(std::span<const uint8_t>& in);

}  // namespace component::cidr
