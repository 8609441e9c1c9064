/*
 * Converts the inbound parts of a raw configuration (tun device, TUIC server, listeners, user
 * list, sniffer) into the forms the engine's components take. The functions share no state and
 * need no order among themselves; parseTun stores its result in the General it is given, the
 * others return theirs. Optional lists pass through Or, so an absent list and an empty one come
 * out alike. parseListeners and parseSniffer stop at the first bad entry and return an error.
 */
#include <fmt/format.h>

#include <cctype>

#include "config/sections.h"
#include "listener/inbound/parse.h"
#include "log/log.h"

namespace config {

namespace {

// Returns a copy, so a loop written over Or(...) walks a temporary that lives until the loop ends,
// not the configuration's own list.
template <typename T>
std::vector<T> Or(const OptList<T>& l) {
  return l ? *l : std::vector<T>{};
}

// Ignores case by upper-casing the name first: tls and Tls both become TLS before the comparison.
// A name that matches none of the types listed gives nullopt, which parseSniffer turns into an
// error.
std::optional<component::sniffer::Type> SnifferType(std::string_view name) {
  std::string upper(name);
  // toupper is undefined for negative values other than EOF, and bytes above 0x7f are negative
  // where char is signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto t :
       {component::sniffer::Type::TLS, component::sniffer::Type::HTTP, component::sniffer::Type::QUIC}) {
    if (upper == component::sniffer::String(t)) return t;
  }
  return std::nullopt;
}

}  // namespace

void parseTun(const DNS& dns, General& general, const RawTun& s) {
  common::IP addr = dns.FakeIPRange ? dns.FakeIPRange->Addr() : common::IP::V4(198, 18, 0, 1);
  listener::config::Tun t;
  t.Enable = s.Enable;
  t.Device = s.Device;
  t.Stack = s.Stack;
  t.DNSHijack = Or(s.DNSHijack);
  t.AutoRoute = s.AutoRoute;
  t.AutoDetectInterface = s.AutoDetectInterface;
  t.MTU = s.MTU;
  t.GSO = s.GSO;
  t.GSOMaxSize = s.GSOMaxSize;
  t.Inet4Address = {common::Prefix(addr, 30)};
  t.Inet6Address = Or(s.Inet6Address);
  t.IPRoute2TableIndex = static_cast<int>(s.IPRoute2TableIndex);
  t.IPRoute2RuleIndex = static_cast<int>(s.IPRoute2RuleIndex);
  t.AutoRedirect = s.AutoRedirect;
  t.AutoRedirectInputMark = s.AutoRedirectInputMark;
  t.AutoRedirectOutputMark = s.AutoRedirectOutputMark;
  t.AutoRedirectIPRoute2FallbackRuleIndex = static_cast<int>(s.AutoRedirectIPRoute2FallbackRuleIndex);
  t.LoopbackAddress = Or(s.LoopbackAddress);
  t.StrictRoute = s.StrictRoute;
  t.RouteAddress = Or(s.RouteAddress);
  t.RouteAddressSet = Or(s.RouteAddressSet);
  t.RouteExcludeAddress = Or(s.RouteExcludeAddress);
  t.RouteExcludeAddressSet = Or(s.RouteExcludeAddressSet);
  t.IncludeInterface = Or(s.IncludeInterface);
  t.ExcludeInterface = Or(s.ExcludeInterface);
  t.IncludeUID = Or(s.IncludeUID);
  t.IncludeUIDRange = Or(s.IncludeUIDRange);
  t.ExcludeUID = Or(s.ExcludeUID);
  t.ExcludeUIDRange = Or(s.ExcludeUIDRange);
  t.ExcludeSrcPort = Or(s.ExcludeSrcPort);
  t.ExcludeSrcPortRange = Or(s.ExcludeSrcPortRange);
  t.ExcludeDstPort = Or(s.ExcludeDstPort);
  t.ExcludeDstPortRange = Or(s.ExcludeDstPortRange);
  for (int64_t u : Or(s.IncludeAndroidUser)) t.IncludeAndroidUser.push_back(static_cast<int>(u));
  t.IncludePackage = Or(s.IncludePackage);
  t.ExcludePackage = Or(s.ExcludePackage);
  t.IncludeMACAddress = Or(s.IncludeMACAddress);
  t.ExcludeMACAddress = Or(s.ExcludeMACAddress);
  t.EndpointIndependentNat = s.EndpointIndependentNat;
  t.UDPTimeout = s.UDPTimeout;
  t.DisableICMPForwarding = s.DisableICMPForwarding;
  t.FileDescriptor = static_cast<int>(s.FileDescriptor);
  t.Inet4RouteAddress = Or(s.Inet4RouteAddress);
  t.Inet6RouteAddress = Or(s.Inet6RouteAddress);
  t.Inet4RouteExcludeAddress = Or(s.Inet4RouteExcludeAddress);
  t.Inet6RouteExcludeAddress = Or(s.Inet6RouteExcludeAddress);
  t.RecvMsgX = s.RecvMsgX;
  t.SendMsgX = s.SendMsgX;
  general.Tun = std::move(t);
}

TuicServer parseTuicServer(const RawTuicServer& raw) {
  TuicServer t;
  t.Enable = raw.Enable;
  t.Listen = raw.Listen;
  t.Token = Or(raw.Token);
  if (raw.Users) {
    // Passwords arrive as untyped values and become text here; if an id is repeated, the last
    // password stays.
    for (const auto& [id, password] : *raw.Users) t.Users[id] = common::structure::KeyString(password);
  }
  t.Certificate = raw.Certificate;
  t.PrivateKey = raw.PrivateKey;
  t.CongestionController = raw.CongestionController;
  t.MaxIdleTime = raw.MaxIdleTime;
  t.AuthenticationTimeout = raw.AuthenticationTimeout;
  t.ALPN = Or(raw.ALPN);
  t.MaxUdpRelayPacketSize = raw.MaxUdpRelayPacketSize;
  t.CWND = raw.CWND;
  return t;
}

common::Result<ListenerMap> parseListeners(const RawConfig& cfg) {
  ListenerMap out;
  if (!cfg.Listeners) return out;
  for (std::size_t i = 0; i < cfg.Listeners->size(); ++i) {
    auto l = listener::inbound::ParseListener((*cfg.Listeners)[i]);
    if (!l) return common::Fail(common::Wrapf(l.error(), "proxy {}: {}", i, l.error().Text()));
    std::string name = (*l)->Name();
    // Checked before the store, since assigning to an existing key would silently replace the
    // earlier listener.
    if (out.contains(name)) return common::Fail(fmt::format("listener {} is the duplicate name", name));
    out[name] = std::move(*l);
  }
  return out;
}

std::vector<transport::socks5::AuthUser> parseAuthentication(const std::vector<std::string>& list) {
  std::vector<transport::socks5::AuthUser> users;
  for (const auto& text : list) {
    // Splits at the first colon, so a password may contain colons: bob:a:b gives user bob and
    // password a:b. An entry with no colon is skipped without an error.
    auto colon = text.find(':');
    if (colon == std::string::npos) continue;
    users.push_back({text.substr(0, colon), text.substr(colon + 1)});
  }
  return users;
}

common::Result<component::sniffer::Config> parseSniffer(const RawSniffer& raw,
                                                        const RuleProviderMap& providers) {
  component::sniffer::Config c;
  c.Enable = raw.Enable;
  c.ForceDnsMapping = raw.ForceDnsMapping;
  c.ParsePureIp = raw.ParsePureIp;
  // Two layouts are accepted. A non-empty sniff mapping gives each protocol its own ports and
  // override; otherwise the flat sniffing list applies, with one port list and one override for
  // all its protocols.
  if (raw.Sniff && !raw.Sniff->empty()) {
    for (const auto& [name, settings] : *raw.Sniff) {
      auto ports = common::utils::NewUnsignedRangesFromList<uint16_t>(Or(settings.Ports));
      if (!ports) return common::Unexpected(ports.error());
      // The protocol's own setting wins even when it is false; the section-wide value fills in
      // only when it is absent.
      bool override_dest = settings.OverrideDest.value_or(raw.OverrideDest);
      auto type = SnifferType(name);
      if (!type) return common::Fail(fmt::format("not find the sniffer[{}]", name));
      c.Sniffers[*type] = {override_dest, std::move(*ports)};
    }
  } else {
    if (c.Enable && !Or(raw.Sniffing).empty()) logging::Warnln("Deprecated: Use Sniff instead");
    auto ports = common::utils::NewUnsignedRangesFromList<uint16_t>(Or(raw.Ports));
    if (!ports) return common::Unexpected(ports.error());
    for (const auto& name : Or(raw.Sniffing)) {
      auto type = SnifferType(name);
      if (!type) return common::Fail(fmt::format("not find the sniffer[{}]", name));
      // The ranges are copied here, not moved as in the branch above, because each name in the
      // loop needs them.
      c.Sniffers[*type] = {raw.OverrideDest, *ports};
    }
  }
  // The address and domain lists are converted even when the sniffer is disabled, so a bad entry
  // fails the configuration either way.
  auto force = parseDomain(Or(raw.ForceDomain), nullptr, "sniffer.force-domain", providers);
  if (!force)
    return common::Fail(
        common::Wrapf(force.error(), "error in force-domain, error:{}", force.error().Text()));
  c.ForceDomain = std::move(*force);
  auto src = parseIPCIDR(Or(raw.SkipSrcAddress), "sniffer.skip-src-address", providers);
  if (!src)
    return common::Fail(
        common::Wrapf(src.error(), "error in skip-src-address, error:{}", src.error().Text()));
  c.SkipSrcAddress = std::move(*src);
  auto dst = parseIPCIDR(Or(raw.SkipDstAddress), "sniffer.skip-dst-address", providers);
  if (!dst)
    return common::Fail(
        common::Wrapf(dst.error(), "error in skip-dst-address, error:{}", dst.error().Text()));
  c.SkipDstAddress = std::move(*dst);
  auto skip = parseDomain(Or(raw.SkipDomain), nullptr, "sniffer.skip-domain", providers);
  if (!skip)
    return common::Fail(common::Wrapf(skip.error(), "error in skip-domain, error:{}", skip.error().Text()));
  c.SkipDomain = std::move(*skip);
  return c;
}

}  // namespace config
