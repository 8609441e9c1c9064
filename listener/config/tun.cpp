/*
 * Orders, compares and describes the settings record of the tun listener. Equal compares lists
 * position by position and, being const, does not sort them, so Sort has to run on both records
 * first wherever the order of a list it covers should not matter. PrefixLess supplies the order
 * for address prefixes, and the other sorted lists use the order of their elements. Describe is
 * independent of these: it hands a Fields object the name, member pointer and tag of each setting.
 * A new setting has to be named in Equal and in Describe, and in Sort too if it is a list whose
 * order carries no meaning.
 */
#include "listener/config/tun.h"

#include <algorithm>
#include <tuple>

#include "common/structure/decoder.h"

namespace listener::config {

namespace {

// Gives invalid prefixes a rank of their own, the lowest, and tests validity before asking for the
// address. IPv4 ranks 1, any other valid prefix 2.
int FamilyRank(const common::Prefix& p) {
  if (!p.IsValid()) return 0;
  return p.Addr().Is4() ? 1 : 2;
}

// Works in place. PrefixLess is defined below, outside the unnamed namespace, so callers elsewhere
// can use the same order.
void SortPrefixes(std::vector<common::Prefix>& v) { std::sort(v.begin(), v.end(), PrefixLess); }

// Uses the element's own < operator: numbers sort by value, so 9 comes before 10, while strings
// sort by bytes, so "10" comes before "9". Either order will do, as long as both records get the
// same one.
template <typename T>
void SortPlain(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
}

// Compares position by position, so the same prefixes in another order are not equal.
bool SamePrefixes(const std::vector<common::Prefix>& a, const std::vector<common::Prefix>& b) {
  // The four-iterator form of std::equal returns false when the lengths differ; the three-iterator
  // form would read past the end of a shorter b.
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

// Rewrites the record's lists in place, so the configured order is gone afterwards. Duplicates are
// kept: a list holding one entry twice still differs from a list holding it once. Running it again
// on a sorted record changes nothing in the comparison.
void Tun::Sort() {
  SortPlain(DNSHijack);
  // Prefix lists go through PrefixLess, the others through SortPlain. The two IPv4 and IPv6 lists
  // are separate members and are sorted separately; entries never move between them.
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

// True only if both halves agree: the members gathered in the tuple, compared with their own ==,
// and the prefix lists, compared by SamePrefixes. A member named in neither half could change
// without this method noticing.
bool Tun::Equal(const Tun& o) const {
  // One lambda builds the tuple for both records, so the same members are paired in the same
  // order. Despite its name it also takes in lists such as DNSHijack and IncludeUID.
  auto scalars = [](const Tun& t) {
    // std::tie holds references and copies no list or string. They stay valid because they refer
    // to the two records being compared, not to anything local to the lambda.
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
  // Settles most of the members before the prefix lists are walked; the && chain below likewise
  // stops at the first list that differs.
  if (scalars(*this) != scalars(o)) return false;
  return SamePrefixes(Inet4Address, o.Inet4Address) && SamePrefixes(Inet6Address, o.Inet6Address) &&
         SamePrefixes(RouteAddress, o.RouteAddress) &&
         SamePrefixes(RouteExcludeAddress, o.RouteExcludeAddress) &&
         SamePrefixes(Inet4RouteAddress, o.Inet4RouteAddress) &&
         SamePrefixes(Inet6RouteAddress, o.Inet6RouteAddress) &&
         SamePrefixes(Inet4RouteExcludeAddress, o.Inet4RouteExcludeAddress) &&
         SamePrefixes(Inet6RouteExcludeAddress, o.Inet6RouteExcludeAddress);
}

// Binds each setting's name to its member pointer and to a tag that gives its YAML and JSON keys.
// The two keys are spelled alike for each field, so renaming one means changing both halves of its
// tag.
void Tun::Describe(common::structure::Fields<Tun>& f) {
  // Raw strings are used because the tags contain double quotes. Seven fields carry omitempty in
  // the YAML half alone: Enable, Device, Stack, DNSHijack, AutoRoute, AutoDetectInterface and
  // FileDescriptor. The remaining ones carry it in both halves. Keep that difference when editing
  // a tag, as it marks which JSON keys may be dropped for an empty value.
  f.Field("Enable", &Tun::Enable, R"(yaml:"enable,omitempty" json:"enable")")
      .Field("Device", &Tun::Device, R"(yaml:"device,omitempty" json:"device")")
      .Field("Stack", &Tun::Stack, R"(yaml:"stack,omitempty" json:"stack")")
      .Field("DNSHijack", &Tun::DNSHijack, R"(yaml:"dns-hijack,omitempty" json:"dns-hijack")")
      .Field("AutoRoute", &Tun::AutoRoute, R"(yaml:"auto-route,omitempty" json:"auto-route")")
      .Field("AutoDetectInterface", &Tun::AutoDetectInterface,
             R"(yaml:"auto-detect-interface,omitempty" json:"auto-detect-interface")")
      .Field("MTU", &Tun::MTU, R"(yaml:"mtu,omitempty" json:"mtu,omitempty")")
      .Field("GSO", &Tun::GSO, R"(yaml:"gso,omitempty" json:"gso,omitempty")")
      .Field("GSOMaxSize", &Tun::GSOMaxSize, R"(yaml:"gso-max-size,omitempty" json:"gso-max-size,omitempty")")
      .Field("Inet4Address", &Tun::Inet4Address, R"(yaml:"inet4-address,omitempty" json:"inet4-address,omitempty")")
      .Field("Inet6Address", &Tun::Inet6Address, R"(yaml:"inet6-address,omitempty" json:"inet6-address,omitempty")")
      .Field("IPRoute2TableIndex", &Tun::IPRoute2TableIndex,
             R"(yaml:"iproute2-table-index,omitempty" json:"iproute2-table-index,omitempty")")
      .Field("IPRoute2RuleIndex", &Tun::IPRoute2RuleIndex,
             R"(yaml:"iproute2-rule-index,omitempty" json:"iproute2-rule-index,omitempty")")
      .Field("AutoRedirect", &Tun::AutoRedirect, R"(yaml:"auto-redirect,omitempty" json:"auto-redirect,omitempty")")
      .Field("AutoRedirectInputMark", &Tun::AutoRedirectInputMark,
             R"(yaml:"auto-redirect-input-mark,omitempty" json:"auto-redirect-input-mark,omitempty")")
      .Field("AutoRedirectOutputMark", &Tun::AutoRedirectOutputMark,
             R"(yaml:"auto-redirect-output-mark,omitempty" json:"auto-redirect-output-mark,omitempty")")
      .Field(
          "AutoRedirectIPRoute2FallbackRuleIndex", &Tun::AutoRedirectIPRoute2FallbackRuleIndex,
          R"(yaml:"auto-redirect-iproute2-fallback-rule-index,omitempty" json:"auto-redirect-iproute2-fallback-rule-index,omitempty")")
      .Field("LoopbackAddress", &Tun::LoopbackAddress,
             R"(yaml:"loopback-address,omitempty" json:"loopback-address,omitempty")")
      .Field("StrictRoute", &Tun::StrictRoute, R"(yaml:"strict-route,omitempty" json:"strict-route,omitempty")")
      .Field("RouteAddress", &Tun::RouteAddress, R"(yaml:"route-address,omitempty" json:"route-address,omitempty")")
      .Field("RouteAddressSet", &Tun::RouteAddressSet,
             R"(yaml:"route-address-set,omitempty" json:"route-address-set,omitempty")")
      .Field("RouteExcludeAddress", &Tun::RouteExcludeAddress,
             R"(yaml:"route-exclude-address,omitempty" json:"route-exclude-address,omitempty")")
      .Field("RouteExcludeAddressSet", &Tun::RouteExcludeAddressSet,
             R"(yaml:"route-exclude-address-set,omitempty" json:"route-exclude-address-set,omitempty")")
      .Field("IncludeInterface", &Tun::IncludeInterface,
             R"(yaml:"include-interface,omitempty" json:"include-interface,omitempty")")
      .Field("ExcludeInterface", &Tun::ExcludeInterface,
             R"(yaml:"exclude-interface,omitempty" json:"exclude-interface,omitempty")")
      .Field("IncludeUID", &Tun::IncludeUID, R"(yaml:"include-uid,omitempty" json:"include-uid,omitempty")")
      .Field("IncludeUIDRange", &Tun::IncludeUIDRange,
             R"(yaml:"include-uid-range,omitempty" json:"include-uid-range,omitempty")")
      .Field("ExcludeUID", &Tun::ExcludeUID, R"(yaml:"exclude-uid,omitempty" json:"exclude-uid,omitempty")")
      .Field("ExcludeUIDRange", &Tun::ExcludeUIDRange,
             R"(yaml:"exclude-uid-range,omitempty" json:"exclude-uid-range,omitempty")")
      .Field("ExcludeSrcPort", &Tun::ExcludeSrcPort,
             R"(yaml:"exclude-src-port,omitempty" json:"exclude-src-port,omitempty")")
      .Field("ExcludeSrcPortRange", &Tun::ExcludeSrcPortRange,
             R"(yaml:"exclude-src-port-range,omitempty" json:"exclude-src-port-range,omitempty")")
      .Field("ExcludeDstPort", &Tun::ExcludeDstPort,
             R"(yaml:"exclude-dst-port,omitempty" json:"exclude-dst-port,omitempty")")
      .Field("ExcludeDstPortRange", &Tun::ExcludeDstPortRange,
             R"(yaml:"exclude-dst-port-range,omitempty" json:"exclude-dst-port-range,omitempty")")
      .Field("IncludeAndroidUser", &Tun::IncludeAndroidUser,
             R"(yaml:"include-android-user,omitempty" json:"include-android-user,omitempty")")
      .Field("IncludePackage", &Tun::IncludePackage,
             R"(yaml:"include-package,omitempty" json:"include-package,omitempty")")
      .Field("ExcludePackage", &Tun::ExcludePackage,
             R"(yaml:"exclude-package,omitempty" json:"exclude-package,omitempty")")
      .Field("IncludeMACAddress", &Tun::IncludeMACAddress,
             R"(yaml:"include-mac-address,omitempty" json:"include-mac-address,omitempty")")
      .Field("ExcludeMACAddress", &Tun::ExcludeMACAddress,
             R"(yaml:"exclude-mac-address,omitempty" json:"exclude-mac-address,omitempty")")
      .Field("EndpointIndependentNat", &Tun::EndpointIndependentNat,
             R"(yaml:"endpoint-independent-nat,omitempty" json:"endpoint-independent-nat,omitempty")")
      .Field("UDPTimeout", &Tun::UDPTimeout, R"(yaml:"udp-timeout,omitempty" json:"udp-timeout,omitempty")")
      .Field("DisableICMPForwarding", &Tun::DisableICMPForwarding,
             R"(yaml:"disable-icmp-forwarding,omitempty" json:"disable-icmp-forwarding,omitempty")")
      .Field("FileDescriptor", &Tun::FileDescriptor, R"(yaml:"file-descriptor,omitempty" json:"file-descriptor")")
      .Field("Inet4RouteAddress", &Tun::Inet4RouteAddress,
             R"(yaml:"inet4-route-address,omitempty" json:"inet4-route-address,omitempty")")
      .Field("Inet6RouteAddress", &Tun::Inet6RouteAddress,
             R"(yaml:"inet6-route-address,omitempty" json:"inet6-route-address,omitempty")")
      .Field("Inet4RouteExcludeAddress", &Tun::Inet4RouteExcludeAddress,
             R"(yaml:"inet4-route-exclude-address,omitempty" json:"inet4-route-exclude-address,omitempty")")
      .Field("Inet6RouteExcludeAddress", &Tun::Inet6RouteExcludeAddress,
             R"(yaml:"inet6-route-exclude-address,omitempty" json:"inet6-route-exclude-address,omitempty")")
      .Field("RecvMsgX", &Tun::RecvMsgX, R"(yaml:"recvmsgx,omitempty" json:"recvmsgx,omitempty")")
      .Field("SendMsgX", &Tun::SendMsgX, R"(yaml:"sendmsgx,omitempty" json:"sendmsgx,omitempty")");
}

}  // namespace listener::config
