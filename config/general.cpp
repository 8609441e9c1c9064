/*
 * Moves the general settings between a `General` record and the running components. updateGeneral
 * writes a record into the process-wide settings, GetGeneral reads the live values back into a
 * record, and ToJson renders such a record. temporaryUpdateGeneral combines the first two, taking
 * a snapshot before the change and returning a function that puts it back. The settings belong to
 * the components, apart from the fingerprint and the geo update values, which are held here. The
 * two directions are not symmetrical: ports, TUN, authentication, sniffing, log level and geo
 * update values are read but not written by updateGeneral.
 */
#include "config/general.h"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "adapter/adapter.h"
#include "common/atomic/type.h"
#include "component/dialer/settings.h"
#include "component/iface/iface.h"
#include "component/keepalive/keepalive.h"
#include "component/resolver/resolver.h"
#include "inner/geodata/geodata.h"
#include "inner/http/request.h"
#include "inner/resource/vehicle.h"
#include "listener/auth/auth.h"
#include "listener/auth/client_filter.h"
#include "listener/manager.h"
#include "listener/serve/listen_config.h"
#include "tunnel/tunnel.h"

namespace config {

namespace {

// Held here as process-wide state, behind the setter and getter below, so that GetGeneral can
// report it.
common::atomic::TypedValue<std::string> global_fingerprint;
// The flag and the interval, in hours, start as off and 24. They change through SetGeoUpdate
// alone, so a temporary update leaves them as they are.
std::atomic<bool> geo_auto_update{false};
std::atomic<int64_t> geo_update_interval{24};

constexpr std::string_view kFingerprintDeprecated =
    "The `global-client-fingerprint` configuration is deprecated, please set `client-fingerprint` directly "
    "on "
    "the proxy instead";

// Drops any fraction, so 1.5 seconds reads as 1.
int64_t Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
template <typename T>
nlohmann::ordered_json Texts(const std::vector<T>& l) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& v : l) a.push_back(v.String());
  return a;
}

// The TUN record under the `tun` section's keys; the marked ones are left out when empty, zero or false.
nlohmann::ordered_json TunJson(const listener::config::Tun& t) {
  nlohmann::ordered_json j;
  // Numbers and booleans are left out when equal to their zero value; everything else is judged by
  // empty(). That also covers the arrays from Texts, which are passed as JSON values.
  auto omit = [&j](const char* key, const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_arithmetic_v<V>) {
      if (v != V{}) j[key] = v;
    } else {
      if (!v.empty()) j[key] = v;
    }
  };
  // The keys assigned directly are written even when false or empty, so a reader can count on
  // finding them.
  j["enable"] = t.Enable;
  j["device"] = t.Device;
  j["stack"] = std::string(constant::String(t.Stack));
  j["dns-hijack"] = t.DNSHijack;
  j["auto-route"] = t.AutoRoute;
  // This key is spelled differently from its neighbours; clients see it exactly as it stands.
  j["AutoDetectInterface"] = t.AutoDetectInterface;
  omit("mtu", t.MTU);
  omit("gso", t.GSO);
  omit("gso-max-size", t.GSOMaxSize);
  omit("inet4-address", Texts(t.Inet4Address));
  omit("inet6-address", Texts(t.Inet6Address));
  omit("iproute2-table-index", t.IPRoute2TableIndex);
  omit("iproute2-rule-index", t.IPRoute2RuleIndex);
  omit("auto-redirect", t.AutoRedirect);
  omit("auto-redirect-input-mark", t.AutoRedirectInputMark);
  omit("auto-redirect-output-mark", t.AutoRedirectOutputMark);
  omit("auto-redirect-iproute2-fallback-rule-index", t.AutoRedirectIPRoute2FallbackRuleIndex);
  omit("loopback-address", Texts(t.LoopbackAddress));
  omit("strict-route", t.StrictRoute);
  omit("route-address", Texts(t.RouteAddress));
  omit("route-address-set", t.RouteAddressSet);
  omit("route-exclude-address", Texts(t.RouteExcludeAddress));
  omit("route-exclude-address-set", t.RouteExcludeAddressSet);
  omit("include-interface", t.IncludeInterface);
  omit("exclude-interface", t.ExcludeInterface);
  omit("include-uid", t.IncludeUID);
  omit("include-uid-range", t.IncludeUIDRange);
  omit("exclude-uid", t.ExcludeUID);
  omit("exclude-uid-range", t.ExcludeUIDRange);
  omit("exclude-src-port", t.ExcludeSrcPort);
  omit("exclude-src-port-range", t.ExcludeSrcPortRange);
  omit("exclude-dst-port", t.ExcludeDstPort);
  omit("exclude-dst-port-range", t.ExcludeDstPortRange);
  omit("include-android-user", t.IncludeAndroidUser);
  omit("include-package", t.IncludePackage);
  omit("exclude-package", t.ExcludePackage);
  omit("include-mac-address", t.IncludeMACAddress);
  omit("exclude-mac-address", t.ExcludeMACAddress);
  omit("endpoint-independent-nat", t.EndpointIndependentNat);
  omit("udp-timeout", t.UDPTimeout);
  omit("disable-icmp-forwarding", t.DisableICMPForwarding);
  // Written without omit because 0 is a valid file descriptor and must stay visible.
  j["file-descriptor"] = t.FileDescriptor;
  omit("inet4-route-address", Texts(t.Inet4RouteAddress));
  omit("inet6-route-address", Texts(t.Inet6RouteAddress));
  omit("inet4-route-exclude-address", Texts(t.Inet4RouteExcludeAddress));
  omit("inet6-route-exclude-address", Texts(t.Inet6RouteExcludeAddress));
  omit("recvmsgx", t.RecvMsgX);
  omit("sendmsgx", t.SendMsgX);
  return j;
}

}  // namespace

void SetGlobalFingerprint(std::string fingerprint) { global_fingerprint.Store(std::move(fingerprint)); }
std::string GlobalFingerprint() { return global_fingerprint.Load(); }

// The two values are stored one after the other, not as a pair, so a concurrent reader can briefly
// see the new flag with the old interval.
void SetGeoUpdate(bool auto_update, int64_t interval_hours) {
  geo_auto_update.store(auto_update);
  geo_update_interval.store(interval_hours);
}

// Applies the record piece by piece, and each store takes effect at once. The logging flag
// silences the informational lines only; the deprecation warning near the end appears either way.
void updateGeneral(const General& g, bool logging) {
  tunnel::Default().SetMode(g.Mode);
  tunnel::Default().SetFindProcessMode(g.FindProcessMode);
  // The component stores the opposite sense, so the value is inverted here and inverted back in
  // GetGeneral.
  component::resolver::DisableIPv6.store(!g.IPv6);

  component::dialer::TCPConcurrent.Store(g.TCPConcurrent);
  // The parameter has the same name as the logging namespace. That works because a name in front
  // of "::" is looked up without regard to variables.
  if (logging && g.TCPConcurrent) logging::Infoln("Use tcp concurrent");

  listener::serve::SetTfo(g.InboundTfo);
  listener::serve::SetMPTCP(g.InboundMPTCP);

  // The record holds plain seconds and the component a duration. All three values are stored
  // before the change signal is emitted, so a handler that reads them sees the new state.
  component::keepalive::KeepAliveIdle.store(std::chrono::seconds(g.KeepAliveIdle));
  component::keepalive::KeepAliveInterval.store(std::chrono::seconds(g.KeepAliveInterval));
  component::keepalive::DisableKeepAlive.store(g.DisableKeepAlive);
  component::keepalive::DisableKeepAliveChanged.Emit(g.DisableKeepAlive);

  adapter::UnifiedDelay.store(g.UnifiedDelay);

  component::dialer::DefaultInterface.Store(g.Interface);
  component::dialer::DefaultRoutingMark.store(static_cast<int32_t>(g.RoutingMark));
  if (logging && g.RoutingMark > 0) logging::Infoln("Use routing mark: {:#x}", g.RoutingMark);

  component::iface::ResetCache();

  inner::geodata::SetGeodataMode(g.GeodataMode);
  inner::geodata::SetLoader(g.GeodataLoader);
  inner::geodata::SetSiteMatcher(g.GeositeMatcher);
  inner::geodata::SetGeoIpUrl(g.GeoXUrl.GeoIp);
  inner::geodata::SetGeoSiteUrl(g.GeoXUrl.GeoSite);
  inner::geodata::SetMmdbUrl(g.GeoXUrl.Mmdb);
  inner::geodata::SetASNUrl(g.GeoXUrl.ASN);

  inner::http::SetUA(g.GlobalUA);
  inner::resource::SetETag(g.ETagSupport);

  // The deprecated setting is still applied. Storing it even when empty clears a value left by an
  // earlier record.
  if (!g.GlobalClientFingerprint.empty()) logging::Warnln("{}", kFingerprintDeprecated);
  SetGlobalFingerprint(g.GlobalClientFingerprint);
}

// Collects the values one by one from their owners, without a common lock, so a change made
// meanwhile may show in part.
General GetGeneral() {
  General g;
  // The default listeners, the TUN record, allow-lan and the bind address as the listener manager
  // runs them; the TUIC record stays empty (enable false) while no TUIC listener runs.
  const listener::Manager& listeners = listener::DefaultManager();
  const listener::Ports ports = listeners.GetPorts();
  g.Port = ports.Port;
  g.SocksPort = ports.SocksPort;
  g.RedirPort = ports.RedirPort;
  g.TProxyPort = ports.TProxyPort;
  g.MixedPort = ports.MixedPort;
  g.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.VmessConfig = ports.VmessConfig;
  g.Tun = listeners.GetRunningTunConf();
  g.AllowLan = listeners.AllowLan();
  g.BindAddress = listeners.BindAddress();
  // Without an authenticator the list stays empty, which ToJson then writes as null.
  if (auto auth = listener::auth::DefaultAuthStore()->Authenticator()) g.Authentication = auth->Users();
  g.SkipAuthPrefixes = listener::auth::SkipAuthPrefixes();
  g.LanAllowedIPs = listener::auth::AllowedIPs();
  g.LanDisAllowedIPs = listener::auth::DisAllowedIPs();
  g.InboundTfo = listener::serve::Tfo();
  g.InboundMPTCP = listener::serve::MPTCP();
  g.Mode = tunnel::Default().Mode();
  g.FindProcessMode = tunnel::Default().FindProcessMode();
  g.Sniffing = tunnel::Default().Sniffing();
  g.UnifiedDelay = adapter::UnifiedDelay.load();
  g.LogLevel = logging::Level();
  g.IPv6 = !component::resolver::DisableIPv6.load();
  g.Interface = component::dialer::DefaultInterface.Load();
  g.RoutingMark = component::dialer::DefaultRoutingMark.load();
  g.TCPConcurrent = component::dialer::TCPConcurrent.Load();
  // The braces fill the fields by position: geo-ip, mmdb, asn, geo-site. Since all four are texts,
  // the compiler would not notice a swap.
  g.GeoXUrl = {inner::geodata::GeoIpUrl(), inner::geodata::MmdbUrl(), inner::geodata::ASNUrl(),
               inner::geodata::GeoSiteUrl()};
  g.GeodataMode = inner::geodata::GeodataMode();
  g.GeodataLoader = inner::geodata::LoaderName();
  g.GeositeMatcher = inner::geodata::SiteMatcher();
  g.GeoAutoUpdate = geo_auto_update.load();
  g.GeoUpdateInterval = geo_update_interval.load();
  g.GlobalClientFingerprint = GlobalFingerprint();
  g.GlobalUA = inner::http::UA();
  g.ETagSupport = inner::resource::ETagSupport.load();
  // Converts the durations back to the whole seconds that updateGeneral takes.
  g.KeepAliveIdle = Seconds(component::keepalive::KeepAliveIdle.load());
  g.KeepAliveInterval = Seconds(component::keepalive::KeepAliveInterval.load());
  g.DisableKeepAlive = component::keepalive::DisableKeepAlive.load();
  return g;
}

// The snapshot must be taken before the update, or it would hold the new values. Nothing is
// restored unless the caller runs the returned function; dropping it leaves the update in force.
// Running it covers just the settings updateGeneral writes, and overwrites changes made to them in
// between.
std::function<void()> temporaryUpdateGeneral(const General& g) {
  General previous = GetGeneral();
  updateGeneral(g, false);
  // The closure owns the snapshot, so it stays valid after this call returns and can be run more
  // than once with the same effect.
  return [previous = std::move(previous)] { updateGeneral(previous, false); };
}

// The ordered JSON type keeps insertion order, so the sequence of these statements is the order of
// keys in the output.
nlohmann::ordered_json ToJson(const General& g) {
  nlohmann::ordered_json j;
  j["port"] = g.Port;
  j["socks-port"] = g.SocksPort;
  j["redir-port"] = g.RedirPort;
  j["tproxy-port"] = g.TProxyPort;
  j["mixed-port"] = g.MixedPort;
  j["tun"] = TunJson(g.Tun);
  // The record's own text is parsed again so that it nests as an object and not as a quoted
  // string. The parser throws if that text is not valid JSON.
  j["tuic-server"] = nlohmann::ordered_json::parse(g.TuicServer.String());
  j["ss-config"] = g.ShadowSocksConfig;
  j["vmess-config"] = g.VmessConfig;
  // No authenticator is written as null.
  if (g.Authentication.empty()) {
    j["authentication"] = nullptr;
  } else {
    j["authentication"] = g.Authentication;
  }
  j["skip-auth-prefixes"] = Texts(g.SkipAuthPrefixes);
  j["lan-allowed-ips"] = Texts(g.LanAllowedIPs);
  j["lan-disallowed-ips"] = Texts(g.LanDisAllowedIPs);
  j["allow-lan"] = g.AllowLan;
  j["bind-address"] = g.BindAddress;
  j["inbound-tfo"] = g.InboundTfo;
  j["inbound-mptcp"] = g.InboundMPTCP;
  // Enumerations are written by name, not by number, here and for the log level and the process
  // mode.
  j["mode"] = std::string(tunnel::String(g.Mode));
  j["unified-delay"] = g.UnifiedDelay;
  j["log-level"] = std::string(logging::String(g.LogLevel));
  j["ipv6"] = g.IPv6;
  j["interface-name"] = g.Interface;
  j["routing-mark"] = g.RoutingMark;
  // object() makes the intent explicit: a braced list of pairs is to become an object with these
  // four keys.
  j["geox-url"] = nlohmann::ordered_json::object({{"geo-ip", g.GeoXUrl.GeoIp},
                                                  {"mmdb", g.GeoXUrl.Mmdb},
                                                  {"asn", g.GeoXUrl.ASN},
                                                  {"geo-site", g.GeoXUrl.GeoSite}});
  j["geo-auto-update"] = g.GeoAutoUpdate;
  j["geo-update-interval"] = g.GeoUpdateInterval;
  j["geodata-mode"] = g.GeodataMode;
  j["geodata-loader"] = g.GeodataLoader;
  j["geosite-matcher"] = g.GeositeMatcher;
  j["tcp-concurrent"] = g.TCPConcurrent;
  j["find-process-mode"] = std::string(component::process::String(g.FindProcessMode));
  j["sniffing"] = g.Sniffing;
  j["global-client-fingerprint"] = g.GlobalClientFingerprint;
  j["global-ua"] = g.GlobalUA;
  j["etag-support"] = g.ETagSupport;
  j["keep-alive-idle"] = g.KeepAliveIdle;
  j["keep-alive-interval"] = g.KeepAliveInterval;
  j["disable-keep-alive"] = g.DisableKeepAlive;
  return j;
}

}  // namespace config
