/*
 * Turns the options of a TUN inbound into a config::Tun record and keeps at most one running TUN
 * listener built from it. The record is made once, in the constructor, and Listen hands it to
 * tun::New; Serialize makes a fresh one from the options on each call and writes it out as JSON.
 * Address and Close work on the listener pointer that Listen fills, so before a successful Listen
 * and after a Close they find nothing to act on.
 */
#include "listener/inbound/tun.h"

#include <nlohmann/json.hpp>

#include "listener/inbound/kind_util.h"
#include "listener/tun/tun.h"
#include "log/log.h"

namespace listener::inbound {

using common::net::Task;

namespace {
// Copies member by member, so a member added to TunOption reaches neither the listener nor the
// JSON until it gets a line here. Values are passed on unchecked: an MTU of 0 stays 0.
config::Tun ToSettings(const TunOption& o) {
  config::Tun t;
  // TunOption declares no switch for this, so an inbound that has been configured counts as
  // enabled.
  t.Enable = true;
  t.Device = o.Device;
  t.Stack = o.Stack;
  t.DNSHijack = o.DNSHijack;
  t.AutoRoute = o.AutoRoute;
  t.AutoDetectInterface = o.AutoDetectInterface;
  t.MTU = o.MTU;
  t.GSO = o.GSO;
  t.GSOMaxSize = o.GSOMaxSize;
  t.Inet4Address = o.Inet4Address;
  t.Inet6Address = o.Inet6Address;
  t.IPRoute2TableIndex = o.IPRoute2TableIndex;
  t.IPRoute2RuleIndex = o.IPRoute2RuleIndex;
  t.AutoRedirect = o.AutoRedirect;
  t.AutoRedirectInputMark = o.AutoRedirectInputMark;
  t.AutoRedirectOutputMark = o.AutoRedirectOutputMark;
  t.AutoRedirectIPRoute2FallbackRuleIndex = o.AutoRedirectIPRoute2FallbackRuleIndex;
  t.LoopbackAddress = o.LoopbackAddress;
  t.StrictRoute = o.StrictRoute;
  t.RouteAddress = o.RouteAddress;
  t.RouteAddressSet = o.RouteAddressSet;
  t.RouteExcludeAddress = o.RouteExcludeAddress;
  t.RouteExcludeAddressSet = o.RouteExcludeAddressSet;
  t.IncludeInterface = o.IncludeInterface;
  t.ExcludeInterface = o.ExcludeInterface;
  t.IncludeUID = o.IncludeUID;
  t.IncludeUIDRange = o.IncludeUIDRange;
  t.ExcludeUID = o.ExcludeUID;
  t.ExcludeUIDRange = o.ExcludeUIDRange;
  t.ExcludeSrcPort = o.ExcludeSrcPort;
  t.ExcludeSrcPortRange = o.ExcludeSrcPortRange;
  t.ExcludeDstPort = o.ExcludeDstPort;
  t.ExcludeDstPortRange = o.ExcludeDstPortRange;
  t.IncludeAndroidUser = o.IncludeAndroidUser;
  t.IncludePackage = o.IncludePackage;
  t.ExcludePackage = o.ExcludePackage;
  t.IncludeMACAddress = o.IncludeMACAddress;
  t.ExcludeMACAddress = o.ExcludeMACAddress;
  t.EndpointIndependentNat = o.EndpointIndependentNat;
  t.UDPTimeout = o.UDPTimeout;
  t.DisableICMPForwarding = o.DisableICMPForwarding;
  t.FileDescriptor = o.FileDescriptor;
  t.Inet4RouteAddress = o.Inet4RouteAddress;
  t.Inet6RouteAddress = o.Inet6RouteAddress;
  t.Inet4RouteExcludeAddress = o.Inet4RouteExcludeAddress;
  t.Inet6RouteExcludeAddress = o.Inet6RouteExcludeAddress;
  t.RecvMsgX = o.RecvMsgX;
  t.SendMsgX = o.SendMsgX;
  return t;
}

// Starts from an explicit array so that an empty list comes out as [] and not as null. Order and
// duplicates are kept.
nlohmann::ordered_json Prefixes(const std::vector<common::Prefix>& v) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : v) out.push_back(p.String());
  return out;
}
}  // namespace

// The ordered JSON type keeps insertion order, so the base keys come first and the order of the
// lines below is the order of the text. Each key is written even when its member still has the
// default value.
void TunOption::Serialize(nlohmann::ordered_json& out) const {
  BaseOption::Serialize(out);
  // The settings record's own comparison covers every field; its JSON form is the canonical text.
  const config::Tun t = ToSettings(*this);
  out["device"] = t.Device;
  // Written as the enumerator's number, so renumbering the enum changes the text for the same
  // choice.
  out["stack"] = static_cast<int>(t.Stack);
  out["dns-hijack"] = t.DNSHijack;
  out["auto-route"] = t.AutoRoute;
  out["auto-detect-interface"] = t.AutoDetectInterface;
  out["mtu"] = t.MTU;
  out["gso"] = t.GSO;
  out["gso-max-size"] = t.GSOMaxSize;
  out["inet4-address"] = Prefixes(t.Inet4Address);
  out["inet6-address"] = Prefixes(t.Inet6Address);
  out["iproute2-table-index"] = t.IPRoute2TableIndex;
  out["iproute2-rule-index"] = t.IPRoute2RuleIndex;
  out["auto-redirect"] = t.AutoRedirect;
  out["auto-redirect-input-mark"] = t.AutoRedirectInputMark;
  out["auto-redirect-output-mark"] = t.AutoRedirectOutputMark;
  out["auto-redirect-iproute2-fallback-rule-index"] = t.AutoRedirectIPRoute2FallbackRuleIndex;
  // These are single addresses and not prefixes, so the helper cannot take them; the explicit
  // array again gives [] for an empty list.
  auto ips = nlohmann::ordered_json::array();
  for (const auto& ip : t.LoopbackAddress) ips.push_back(ip.String());
  out["loopback-address"] = ips;
  out["strict-route"] = t.StrictRoute;
  out["route-address"] = Prefixes(t.RouteAddress);
  out["route-address-set"] = t.RouteAddressSet;
  out["route-exclude-address"] = Prefixes(t.RouteExcludeAddress);
  out["route-exclude-address-set"] = t.RouteExcludeAddressSet;
  out["include-interface"] = t.IncludeInterface;
  out["exclude-interface"] = t.ExcludeInterface;
  out["include-uid"] = t.IncludeUID;
  out["include-uid-range"] = t.IncludeUIDRange;
  out["exclude-uid"] = t.ExcludeUID;
  out["exclude-uid-range"] = t.ExcludeUIDRange;
  out["exclude-src-port"] = t.ExcludeSrcPort;
  out["exclude-src-port-range"] = t.ExcludeSrcPortRange;
  out["exclude-dst-port"] = t.ExcludeDstPort;
  out["exclude-dst-port-range"] = t.ExcludeDstPortRange;
  out["include-android-user"] = t.IncludeAndroidUser;
  out["include-package"] = t.IncludePackage;
  out["exclude-package"] = t.ExcludePackage;
  out["include-mac-address"] = t.IncludeMACAddress;
  out["exclude-mac-address"] = t.ExcludeMACAddress;
  out["endpoint-independent-nat"] = t.EndpointIndependentNat;
  out["udp-timeout"] = t.UDPTimeout;
  out["disable-icmp-forwarding"] = t.DisableICMPForwarding;
  out["file-descriptor"] = t.FileDescriptor;
  out["inet4-route-address"] = Prefixes(t.Inet4RouteAddress);
  out["inet6-route-address"] = Prefixes(t.Inet6RouteAddress);
  out["inet4-route-exclude-address"] = Prefixes(t.Inet4RouteExcludeAddress);
  out["inet6-route-exclude-address"] = Prefixes(t.Inet6RouteExcludeAddress);
  out["recvmsgx"] = t.RecvMsgX;
  out["sendmsgx"] = t.SendMsgX;
}

// The option pointer must not be null, as it is dereferenced here. The settings are read through
// option_ because the parameter has been moved from by then.
Tun::Tun(Base base, std::shared_ptr<TunOption> option)
    : Base(std::move(base)), option_(std::move(option)), tun_(ToSettings(*option_)) {}
// A destructor cannot report a failure, so the result is dropped. After an explicit Close this
// call does nothing.
Tun::~Tun() { (void)Close(); }

Task<common::Result<void>> Tun::Listen(constant::Tunnel& tunnel) {
  auto additions = Additions();
  // On failure l_ keeps what it held before, so a failed Listen leaves the object as it was.
  auto l = co_await tun::New(tun_, tunnel, std::move(additions));
  if (!l) co_return common::Fail(l.error());
  // Stored before the log line, because Address reads l_ and would otherwise give an empty string.
  l_ = std::move(*l);
  logging::Infoln("Tun[{}] proxy listening at: {}", Name(), Address());
  co_return common::Result<void>{};
}

std::string Tun::Address() const { return l_ ? l_->Address() : std::string(); }

common::Result<void> Tun::Close() {
  if (!l_) return {};
  // The result is set aside so that the listener is released even when closing it failed. A second
  // Close then returns success, and the error is reported only once.
  auto r = l_->Close();
  l_.reset();
  return r;
}

common::Result<std::shared_ptr<Tun>> NewTun(TunOption option) { return detail::Make<Tun>(std::move(option)); }

}  // namespace listener::inbound
