#include "listener/config/tun.h"

#include <algorithm>
#include <tuple>

namespace listener::config {

namespace {

int FamilyRank(const common::Prefix& p) {
  if (!p.IsValid()) return 0;
  return p.Addr().Is4() ? 1 : 2;
}

void SortPrefixes(std::vector<common::Prefix>& v) { std::sort(v.begin(), v.end(), PrefixLess); }

template <typename T>
void SortPlain(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
}

bool SamePrefixes(const std::vector<common::Prefix>& a, const std::vector<common::Prefix>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const common::Prefix& x, const common::Prefix& y) {
                      return x.Addr() == y.Addr() && x.Bits() == y.Bits();
                    });
}

}  // namespace

bool PrefixLess(const common::Prefix& a, const common::Prefix& b) {
  int fa = FamilyRank(a), fb = FamilyRank(b);
  if (fa != fb) return fa < fb;
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  return a.Addr() < b.Addr();
}

void Tun::Sort() {
  SortPlain(DNSHijack);
  SortPrefixes(Inet4Address);
  SortPrefixes(Inet6Address);
  SortPrefixes(RouteAddress);
  SortPlain(RouteAddressSet);
  SortPrefixes(RouteExcludeAddress);
  SortPlain(RouteExcludeAddressSet);
  SortPlain(IncludeInterface);
  SortPlain(ExcludeInterface);
  SortPlain(IncludeUID);
  SortPlain(IncludeUIDRange);
  SortPlain(ExcludeUID);
  SortPlain(ExcludeUIDRange);
  SortPlain(IncludeAndroidUser);
  SortPlain(IncludePackage);
  SortPlain(ExcludePackage);
  SortPlain(IncludeMACAddress);
  SortPlain(ExcludeMACAddress);
  SortPrefixes(Inet4RouteAddress);
  SortPrefixes(Inet6RouteAddress);
  SortPrefixes(Inet4RouteExcludeAddress);
  SortPrefixes(Inet6RouteExcludeAddress);
}

bool Tun::Equal(const Tun& o) const {
  auto scalars = [](const Tun& t) {
    return std::tie(
        t.Enable, t.Device, t.Stack, t.DNSHijack, t.AutoRoute, t.AutoDetectInterface, t.MTU, t.GSO,
        t.GSOMaxSize, t.IPRoute2TableIndex, t.IPRoute2RuleIndex, t.AutoRedirect, t.AutoRedirectInputMark,
        t.AutoRedirectOutputMark, t.AutoRedirectIPRoute2FallbackRuleIndex, t.LoopbackAddress, t.StrictRoute,
        t.RouteAddressSet, t.RouteExcludeAddressSet, t.IncludeInterface, t.ExcludeInterface, t.IncludeUID,
        t.IncludeUIDRange, t.ExcludeUID, t.ExcludeUIDRange, t.ExcludeSrcPort, t.ExcludeSrcPortRange,
        t.ExcludeDstPort, t.ExcludeDstPortRange, t.IncludeAndroidUser, t.IncludePackage, t.ExcludePackage,
        t.IncludeMACAddress, t.ExcludeMACAddress, t.EndpointIndependentNat, t.UDPTimeout,
        t.DisableICMPForwarding, t.FileDescriptor, t.RecvMsgX, t.SendMsgX);
  };
  if (scalars(*this) != scalars(o)) return false;
  return SamePrefixes(Inet4Address, o.Inet4Address) && SamePrefixes(Inet6Address, o.Inet6Address) &&
         SamePrefixes(RouteAddress, o.RouteAddress) &&
         SamePrefixes(RouteExcludeAddress, o.RouteExcludeAddress) &&
         SamePrefixes(Inet4RouteAddress, o.Inet4RouteAddress) &&
         SamePrefixes(Inet6RouteAddress, o.Inet6RouteAddress) &&
         SamePrefixes(Inet4RouteExcludeAddress, o.Inet4RouteExcludeAddress) &&
         SamePrefixes(Inet6RouteExcludeAddress, o.Inet6RouteExcludeAddress);
}

}  // namespace listener::config
