/*
 * Turns YAML text into the runtime Config: the text is unmarshalled into a RawConfig, whose
 * sections are then converted one after another until the first error ends the parse. The order is
 * fixed by what the sections need from each other: proxies and rule providers come before the
 * rules that name them, and DNS comes before TUN. The new general settings are in force during the
 * conversion and are put back on each way out, so the returned Config still has to be applied by
 * someone else.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "adapter/outbound/name_server_hook.h"
#include "config/sections.h"
#include "constant/path.h"
#include "inner/geodata/geodata.h"
#include "log/log.h"

namespace config {

namespace {

using common::Fail;
using common::Unexpected;

// An absent list and an empty one give the same result here, so code after this point cannot tell
// them apart.
template <typename T>
std::vector<T> Or(const OptList<T>& l) {
  return l ? *l : std::vector<T>{};
}

// Copies the plain settings only. The TUN and TUIC records stay at their defaults until
// ParseRawConfig fills them, because the TUN record depends on the parsed DNS section.
General parseGeneral(const RawConfig& c) {
  General g;
  g.Port = c.Port;
  g.SocksPort = c.SocksPort;
  g.RedirPort = c.RedirPort;
  g.TProxyPort = c.TProxyPort;
  g.MixedPort = c.MixedPort;
  g.ShadowSocksConfig = c.ShadowSocksConfig;
  g.VmessConfig = c.VmessConfig;
  g.SkipAuthPrefixes = Or(c.SkipAuthPrefixes);
  g.LanAllowedIPs = Or(c.LanAllowedIPs);
  g.LanDisAllowedIPs = Or(c.LanDisAllowedIPs);
  g.AllowLan = c.AllowLan;
  g.BindAddress = c.BindAddress;
  g.InboundTfo = c.InboundTfo;
  g.InboundMPTCP = c.InboundMPTCP;
  g.Mode = c.Mode;
  g.UnifiedDelay = c.UnifiedDelay;
  g.LogLevel = c.LogLevel;
  g.IPv6 = c.IPv6;
  g.Interface = c.Interface;
  g.RoutingMark = c.RoutingMark;
  g.GeoXUrl = {c.GeoXUrl.GeoIp, c.GeoXUrl.Mmdb, c.GeoXUrl.ASN, c.GeoXUrl.GeoSite};
  g.GeoAutoUpdate = c.GeoAutoUpdate;
  g.GeoUpdateInterval = c.GeoUpdateInterval;
  g.GeodataMode = c.GeodataMode;
  g.GeodataLoader = c.GeodataLoader;
  g.GeositeMatcher = c.GeositeMatcher;
  g.TCPConcurrent = c.TCPConcurrent;
  g.FindProcessMode = c.FindProcessMode;
  g.GlobalClientFingerprint = c.GlobalClientFingerprint;
  g.GlobalUA = c.GlobalUA;
  g.ETagSupport = c.ETagSupport;
  g.KeepAliveIdle = c.KeepAliveIdle;
  g.KeepAliveInterval = c.KeepAliveInterval;
  g.DisableKeepAlive = c.DisableKeepAlive;
  return g;
}

// An empty path or name skips its check. A name such as ui/sub passes, while ../up is refused
// because it climbs out of its directory.
common::Result<Controller> parseController(const RawConfig& c) {
  if (!c.ExternalUI.empty() && !constant::Path().IsSafePath(c.ExternalUI)) {
    return Fail(constant::Path().ErrNotSafePath(c.ExternalUI));
  }
  if (!c.ExternalUIName.empty() && !constant::IsLocalPath(c.ExternalUIName)) {
    return Fail(fmt::format("external UI name is not local: {}", c.ExternalUIName));
  }
  Controller ctl;
  ctl.ExternalController = c.ExternalController;
  ctl.ExternalControllerTLS = c.ExternalControllerTLS;
  ctl.ExternalControllerUnix = c.ExternalControllerUnix;
  ctl.ExternalControllerPipe = c.ExternalControllerPipe;
  ctl.ExternalUI = c.ExternalUI;
  ctl.ExternalUIURL = c.ExternalUIURL;
  ctl.ExternalUIName = c.ExternalUIName;
  ctl.ExternalDohServer = c.ExternalDohServer;
  ctl.Secret = c.Secret;
  ctl.Cors = {Or(c.ExternalControllerCors.AllowOrigins), c.ExternalControllerCors.AllowPrivateNetwork};
  return ctl;
}

// Puts the settings back however the parse ends.
class RestoreGeneral {
 public:
  // The function must not be empty: calling an empty one throws, and a throw from the destructor
  // ends the process.
  explicit RestoreGeneral(std::function<void()> restore) : restore_(std::move(restore)) {}
  ~RestoreGeneral() { restore_(); }
  // A copy would run the restore a second time.
  RestoreGeneral(const RestoreGeneral&) = delete;
  RestoreGeneral& operator=(const RestoreGeneral&) = delete;

 private:
  std::function<void()> restore_;
};

// Only these six spellings count as true; an unset variable, "yes" or "tRUE" gives false.
bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace

// When the address list cannot be read the answer is true, so a failed lookup does not switch IPv6
// off.
bool verifyIP6() {
  if (EnvTrue("SKIP_SYSTEM_IPV6_CHECK")) return true;
  auto addrs = InterfaceAddresses();
  if (!addrs) return true;
  for (const auto& ip : *addrs) {
    common::IP a = ip.Unmap();
    if (!a.Is4() && a.IsGlobalUnicast()) return true;
  }
  return false;
}

common::Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig& raw) {
  auto cfg = std::make_shared<Config>();
  logging::Infoln("Start initial configuration in progress");
  auto start = std::chrono::steady_clock::now();

  cfg->General = parseGeneral(raw);
  // Needs a name to live until the function returns, and stands before the first step that can
  // fail so that early returns restore too.
  RestoreGeneral restore(temporaryUpdateGeneral(cfg->General));

  auto controller = parseController(raw);
  if (!controller) return Unexpected(controller.error());
  cfg->Controller = std::move(*controller);

  cfg->Experimental = {raw.Experimental.DisableQUICGSO, raw.Experimental.DisableQUICECN,
                       raw.Experimental.IP4PEnable};
  cfg->IPTables = {raw.IPTables.Enable, raw.IPTables.InboundInterface, Or(raw.IPTables.Bypass),
                   raw.IPTables.DnsRedirect};
  cfg->NTP = {raw.NTP.Enable,   raw.NTP.Server,      raw.NTP.Port,
              raw.NTP.Interval, raw.NTP.DialerProxy, raw.NTP.WriteToSystem};
  cfg->Profile = {raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  cfg->TLS = {raw.TLS.Certificate,    raw.TLS.PrivateKey, raw.TLS.ClientAuthType,
              raw.TLS.ClientAuthCert, raw.TLS.EchKey,     Or(raw.TLS.CustomTrustCert)};

  // Outbounds with DNS servers of their own read them in the name-server form.
  adapter::outbound::SetNameServerListHook(
      [](const std::vector<std::string>& servers) { return parseNameServer(servers, false, false); });
  auto proxies = parseProxies(raw);
  if (!proxies) return Unexpected(proxies.error());
  cfg->Proxies = std::move(proxies->proxies);
  cfg->Providers = std::move(proxies->providers);

  auto listeners = parseListeners(raw);
  if (!listeners) return Unexpected(listeners.error());
  cfg->Listeners = std::move(*listeners);

  logging::Infoln("Geodata Loader mode: {}", inner::geodata::LoaderName());
  logging::Infoln("Geosite Matcher implementation: {}", inner::geodata::SiteMatcher());

  auto rule_providers = parseRuleProviders(raw);
  if (!rule_providers) return Unexpected(rule_providers.error());
  cfg->RuleProviders = std::move(*rule_providers);

  // Sub-rules come before the main rules because parseRules looks up SUB-RULE targets in the
  // finished table.
  auto sub_rules = parseSubRules(raw, cfg->Proxies, cfg->RuleProviders);
  if (!sub_rules) return Unexpected(sub_rules.error());
  cfg->SubRules = std::move(*sub_rules);

  auto rules = parseRules(Or(raw.Rule), cfg->Proxies, cfg->RuleProviders, cfg->SubRules.get(), "rules");
  if (!rules) return Unexpected(rules.error());
  cfg->Rules = std::move(*rules);

  auto hosts = parseHosts(raw);
  if (!hosts) return Unexpected(hosts.error());
  cfg->Hosts = std::move(*hosts);

  // Has to run before parseDNS and parseTun, which read these two fields. With fake-ip mode on and
  // no IPv4 range either, clearing the range makes parseDNS fail.
  if (!raw.IPv6 || !verifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.reset();
  }

  auto dns = parseDNS(raw, cfg->RuleProviders);
  if (!dns) return Unexpected(dns.error());
  cfg->DNS = std::move(*dns);

  parseTun(cfg->DNS, cfg->General, raw.Tun);
  cfg->General.TuicServer = parseTuicServer(raw.TuicServer);
  cfg->Users = parseAuthentication(Or(raw.Authentication));

  cfg->Tunnels = Or(raw.Tunnels);
  for (const auto& t : cfg->Tunnels) {
    // A tunnel without a proxy name is accepted as it is. Built-in names such as DIRECT are found
    // because parseProxies has put them in the map.
    if (!t.Proxy.empty() && !cfg->Proxies.contains(t.Proxy)) {
      return Fail(fmt::format("tunnel proxy {} not found", t.Proxy));
    }
  }

  auto sniffer = parseSniffer(raw.Sniffer, cfg->RuleProviders);
  if (!sniffer) return Unexpected(sniffer.error());
  cfg->Sniffer = std::move(*sniffer);

  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  logging::Infoln("Initial configuration complete, total time: {}ms", elapsed.count());
  return cfg;
}

common::Result<std::shared_ptr<Config>> Parse(std::string_view yaml) {
  auto raw = UnmarshalRawConfig(yaml);
  if (!raw) return Unexpected(raw.error());
  // The raw form is local, so its cleared IPv6 fields are lost to the caller; use ParseRawConfig
  // directly to see them.
  return ParseRawConfig(*raw);
}

}  // namespace config
