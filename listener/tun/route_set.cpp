/*
 * Turns the address ranges of named rule-sets into route prefixes in the TUN options.
 * FillAddressSets looks the names up through the providers and passes their ranges to
 * RangePrefixes, which cuts a range into CIDR blocks. The blocks are appended to the IPv4 or IPv6
 * list by the family of the range's start. The arithmetic runs on 128-bit integers, so one loop
 * serves both families.
 */
#include "listener/tun/route_set.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>

#include "rules/provider/ipcidr_strategy.h"

namespace listener::tun {

namespace {

using U128 = unsigned __int128;

U128 Value(const common::IP& ip) {
  U128 v = 0;
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise be sign-extended
  // and set the bits above it.
  for (char c : ip.Bytes()) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

common::IP FromValue(U128 v, bool v4) {
  if (v4) {
    return common::IP::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
  }
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return common::IP::V6(b);
}

}  // namespace

std::vector<common::Prefix> RangePrefixes(const component::cidr::IpRange& range) {
  std::vector<common::Prefix> out;
  const bool v4 = range.from.Is4();
  const int width = v4 ? 32 : 128;
  U128 from = Value(range.from);
  const U128 to = Value(range.to);
  // A reversed range yields no prefixes.
  if (from > to) return out;
  for (;;) {
    // The largest block that starts at `from` and ends by `to`.
    int host = 0;
    while (host < width && ((from >> host) & 1) == 0) {
      const U128 last = from + ((U128(2) << host) - 1);
      if (last > to || last < from) break;
      ++host;
    }
    out.emplace_back(FromValue(from, v4), width - host);
    // Shifting a 128-bit value by 128 is undefined, so the block that spans all of IPv6 gets its
    // end written out.
    const U128 last = host == 128 ? ~U128(0) : from + ((U128(1) << host) - 1);
    // Tested before stepping on: after the highest IPv6 address, last + 1 would wrap to 0 and the
    // loop would start over.
    if (last >= to) break;
    from = last + 1;
  }
  return out;
}

common::Result<void> FillAddressSets(Options& o, const std::vector<std::string>& include,
                                     const std::vector<std::string>& exclude,
                                     const constant::ProviderTunnel* providers) {
  // Records that sets were named, even if they yield no prefixes, so the planner can tell an empty
  // set from none named.
  o.route_address_set = !include.empty();
  // Cleared first, so that a repeated call replaces the earlier prefixes instead of adding to
  // them.
  o.inet4_route_address_set.clear();
  o.inet6_route_address_set.clear();
  o.inet4_route_exclude_address_set.clear();
  o.inet6_route_exclude_address_set.clear();
  auto fill = [&](const std::vector<std::string>& names, std::vector<common::Prefix>& v4,
                  std::vector<common::Prefix>& v6) -> common::Result<void> {
    for (const auto& name : names) {
      auto p = providers ? providers->FindRuleProvider(name) : nullptr;
      if (!p) return common::Fail(fmt::format("rule-set not found: {}", name));
      if (p->Behavior() != constant::RuleBehavior::IPCIDR)
        return common::Fail(fmt::format("rule-set {} is not of the ipcidr behavior", name));
      auto strategy = std::static_pointer_cast<const rules::provider::RuleStrategy>(p->Strategy());
      const auto* ipcidr = dynamic_cast<const rules::provider::IpcidrStrategy*>(strategy.get());
      auto set = ipcidr ? ipcidr->ToIpCidr() : nullptr;
      if (!set) continue;
      for (const auto& r : set->Ranges()) {
        auto prefixes = RangePrefixes(r);
        auto& into = r.from.Is4() ? v4 : v6;
        into.insert(into.end(), prefixes.begin(), prefixes.end());
      }
    }
    return {};
  };
  if (auto r = fill(include, o.inet4_route_address_set, o.inet6_route_address_set); !r) {
    return common::Fail(common::Wrapf(r.error(), "parse route_address_set: {}", r.error().Text()));
  }
  if (auto r = fill(exclude, o.inet4_route_exclude_address_set, o.inet6_route_exclude_address_set); !r) {
    return common::Fail(common::Wrapf(r.error(), "parse route_exclude_address_set: {}", r.error().Text()));
  }
  return {};
}

}  // namespace listener::tun
