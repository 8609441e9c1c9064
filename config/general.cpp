#include "config/general.h"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/inbound/client_filter.h"
#include "adapter/inbound/listen.h"
#include "common/atomic/type.h"
#include "component/dialer/settings.h"
#include "component/geodata/geodata.h"
#include "component/http/request.h"
#include "component/iface/iface.h"
#include "component/keepalive/keepalive.h"
#include "component/resolver/resolver.h"
#include "component/resource/vehicle.h"
#include "listener/auth/auth.h"
#include "listener/manager.h"
#include "tunnel/tunnel.h"

namespace config {

namespace {

common::atomic::TypedValue<std::string> global_fingerprint;
std::atomic<bool> geo_auto_update{false};
std::atomic<int64_t> geo_update_interval{24};

constexpr std::string_view kFingerprintDeprecated =
    "The `global-client-fingerprint` configuration is deprecated, please set `client-fingerprint` directly "
    "on "
    "the proxy instead";

int64_t Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

nlohmann::ordered_json Prefixes(const std::vector<common::Prefix>& l) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& p : l) a.push_back(p.String());
  return a;
}

}  // namespace

void SetGlobalFingerprint(std::string fingerprint) { global_fingerprint.Store(std::move(fingerprint)); }
std::string GlobalFingerprint() { return global_fingerprint.Load(); }

void SetGeoUpdate(bool auto_update, int64_t interval_hours) {
  geo_auto_update.store(auto_update);
  geo_update_interval.store(interval_hours);
}

void updateGeneral(const General& g, bool logging) {
  tunnel::Default().SetMode(g.Mode);
  tunnel::Default().SetFindProcessMode(g.FindProcessMode);
  component::resolver::DisableIPv6.store(!g.IPv6);

  component::dialer::TCPConcurrent.Store(g.TCPConcurrent);
  if (logging && g.TCPConcurrent) logging::Infoln("Use tcp concurrent");

  adapter::inbound::SetTfo(g.InboundTfo);
  adapter::inbound::SetMPTCP(g.InboundMPTCP);

  component::keepalive::KeepAliveIdle.store(std::chrono::seconds(g.KeepAliveIdle));
  component::keepalive::KeepAliveInterval.store(std::chrono::seconds(g.KeepAliveInterval));
  component::keepalive::DisableKeepAlive.store(g.DisableKeepAlive);
  component::keepalive::DisableKeepAliveChanged.Emit(g.DisableKeepAlive);

  adapter::UnifiedDelay.store(g.UnifiedDelay);

  component::dialer::DefaultInterface.Store(g.Interface);
  component::dialer::DefaultRoutingMark.store(static_cast<int32_t>(g.RoutingMark));
  if (logging && g.RoutingMark > 0) logging::Infoln("Use routing mark: {:#x}", g.RoutingMark);

  component::iface::ResetCache();

  component::geodata::SetGeodataMode(g.GeodataMode);
  component::geodata::SetLoader(g.GeodataLoader);
  component::geodata::SetSiteMatcher(g.GeositeMatcher);
  component::geodata::SetGeoIpUrl(g.GeoXUrl.GeoIp);
  component::geodata::SetGeoSiteUrl(g.GeoXUrl.GeoSite);
  component::geodata::SetMmdbUrl(g.GeoXUrl.Mmdb);
  component::geodata::SetASNUrl(g.GeoXUrl.ASN);

  component::http::SetUA(g.GlobalUA);
  component::resource::SetETag(g.ETagSupport);

  if (!g.GlobalClientFingerprint.empty()) logging::Warnln("{}", kFingerprintDeprecated);
  SetGlobalFingerprint(g.GlobalClientFingerprint);
}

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
  g.Tun = listeners.GetTunConf();
  g.AllowLan = listeners.AllowLan();
  g.BindAddress = listeners.BindAddress();
  if (auto auth = listener::auth::DefaultAuthStore()->Authenticator()) g.Authentication = auth->Users();
  g.SkipAuthPrefixes = adapter::inbound::SkipAuthPrefixes();
  g.LanAllowedIPs = adapter::inbound::AllowedIPs();
  g.LanDisAllowedIPs = adapter::inbound::DisAllowedIPs();
  g.InboundTfo = adapter::inbound::Tfo();
  g.InboundMPTCP = adapter::inbound::MPTCP();
  g.Mode = tunnel::Default().Mode();
  g.FindProcessMode = tunnel::Default().FindProcessMode();
  g.Sniffing = tunnel::Default().Sniffing();
  g.UnifiedDelay = adapter::UnifiedDelay.load();
  g.LogLevel = logging::Level();
  g.IPv6 = !component::resolver::DisableIPv6.load();
  g.Interface = component::dialer::DefaultInterface.Load();
  g.RoutingMark = component::dialer::DefaultRoutingMark.load();
  g.TCPConcurrent = component::dialer::TCPConcurrent.Load();
  g.GeoXUrl = {component::geodata::GeoIpUrl(), component::geodata::MmdbUrl(), component::geodata::ASNUrl(),
               component::geodata::GeoSiteUrl()};
  g.GeodataMode = component::geodata::GeodataMode();
  g.GeodataLoader = component::geodata::LoaderName();
  g.GeositeMatcher = component::geodata::SiteMatcher();
  g.GeoAutoUpdate = geo_auto_update.load();
  g.GeoUpdateInterval = geo_update_interval.load();
  g.GlobalClientFingerprint = GlobalFingerprint();
  g.GlobalUA = component::http::UA();
  g.ETagSupport = component::resource::ETagSupport.load();
  g.KeepAliveIdle = Seconds(component::keepalive::KeepAliveIdle.load());
  g.KeepAliveInterval = Seconds(component::keepalive::KeepAliveInterval.load());
  g.DisableKeepAlive = component::keepalive::DisableKeepAlive.load();
  return g;
}

std::function<void()> temporaryUpdateGeneral(const General& g) {
  General previous = GetGeneral();
  updateGeneral(g, false);
  return [previous = std::move(previous)] { updateGeneral(previous, false); };
}

nlohmann::ordered_json ToJson(const General& g) {
  nlohmann::ordered_json j;
  j["port"] = g.Port;
  j["socks-port"] = g.SocksPort;
  j["redir-port"] = g.RedirPort;
  j["tproxy-port"] = g.TProxyPort;
  j["mixed-port"] = g.MixedPort;
  j["tun"] = nlohmann::ordered_json::object({{"enable", g.Tun.Enable},
                                             {"device", g.Tun.Device},
                                             {"stack", std::string(constant::String(g.Tun.Stack))},
                                             {"dns-hijack", g.Tun.DNSHijack},
                                             {"auto-route", g.Tun.AutoRoute},
                                             {"AutoDetectInterface", g.Tun.AutoDetectInterface}});
  j["tuic-server"] = nlohmann::ordered_json::object({{"enable", g.TuicServer.Enable},
                                                     {"listen", g.TuicServer.Listen},
                                                     {"certificate", g.TuicServer.Certificate},
                                                     {"private-key", g.TuicServer.PrivateKey}});
  j["ss-config"] = g.ShadowSocksConfig;
  j["vmess-config"] = g.VmessConfig;
  j["authentication"] = g.Authentication;
  j["skip-auth-prefixes"] = Prefixes(g.SkipAuthPrefixes);
  j["lan-allowed-ips"] = Prefixes(g.LanAllowedIPs);
  j["lan-disallowed-ips"] = Prefixes(g.LanDisAllowedIPs);
  j["allow-lan"] = g.AllowLan;
  j["bind-address"] = g.BindAddress;
  j["inbound-tfo"] = g.InboundTfo;
  j["inbound-mptcp"] = g.InboundMPTCP;
  j["mode"] = std::string(tunnel::String(g.Mode));
  j["unified-delay"] = g.UnifiedDelay;
  j["log-level"] = std::string(logging::String(g.LogLevel));
  j["ipv6"] = g.IPv6;
  j["interface-name"] = g.Interface;
  j["routing-mark"] = g.RoutingMark;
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
