// The general section of the runtime configuration, and moving it into the engine's process-wide
// switches and back out of them.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "common/netip.h"
#include "component/process/process.h"
#include "config/tuic_server.h"
#include "listener/config/tun.h"
#include "log/log.h"
#include "tunnel/mode.h"

namespace config {

struct Inbound {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  listener::config::Tun Tun;
  config::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;
  std::vector<common::Prefix> SkipAuthPrefixes;
  std::vector<common::Prefix> LanAllowedIPs;
  std::vector<common::Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};

struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};

struct General : Inbound {
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  logging::LogLevel LogLevel = logging::LogLevel::Info;
  bool IPv6 = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  component::process::FindProcessMode FindProcessMode = component::process::FindProcessMode::Strict;
  bool Sniffing = false;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = false;
  int64_t KeepAliveIdle = 0;
  int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
};

// The JSON form the REST controller reports (Inbound's keys at the top level).
nlohmann::ordered_json ToJson(const General& g);

// The default TLS client fingerprint of proxies that name none.
void SetGlobalFingerprint(std::string fingerprint);
std::string GlobalFingerprint();

// The geo updater's stored values, reported only.
void SetGeoUpdate(bool auto_update, int64_t interval_hours);

// Puts every setting of `g` into force; `logging` adds the informational lines.
void updateGeneral(const General& g, bool logging);
// The settings in force, read one by one (a concurrent apply can be seen half done).
General GetGeneral();
// Puts `g` into force and returns the function that puts the previous settings back.
std::function<void()> temporaryUpdateGeneral(const General& g);

}  // namespace config
