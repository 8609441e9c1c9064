// The schema of config.yaml with its built-in defaults, the decoding of a document over them and the
// record's JSON form. A list or mapping held in std::optional is absent (JSON null) when unset.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "common/orderedmap/ordered_map.h"
#include "common/structure/value.h"
#include "component/process/process.h"
#include "constant/dns.h"
#include "constant/log_level.h"
#include "constant/tun.h"
#include "listener/config/tunnel.h"
#include "tunnel/mode.h"

namespace config {

template <typename T>
using OptList = std::optional<std::vector<T>>;
// A mapping with text keys, in document order.
using NamedValues = std::vector<std::pair<std::string, common::structure::Value>>;
using OptMap = std::optional<NamedValues>;

struct RawCors {
  OptList<std::string> AllowOrigins = std::vector<std::string>{"*"};
  bool AllowPrivateNetwork = true;
};

struct RawNTP {
  bool Enable = false;
  std::string Server = "pool.ntp.org";
  int64_t Port = 123;
  int64_t Interval = 30;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  OptList<std::string> Bypass = std::vector<std::string>{};
  bool DnsRedirect = true;
};

struct RawExperimental {
  OptList<std::string> Fingerprints;
  bool DisableQUICGSO = false;
  bool DisableQUICECN = true;
  bool IP4PEnable = false;
};

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
};

struct RawGeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  OptList<std::string> CustomTrustCert;
};

struct RawZarthForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
};

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  OptList<std::string> IPCIDR = std::vector<std::string>{};
  OptList<std::string> Domain;
  OptList<std::string> GeoSite = std::vector<std::string>{};
};

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  OptList<std::string> NameServer;
  OptList<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::RedirHost;
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  OptList<std::string> FakeIPFilter;
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::BlackList;
  int64_t FakeIPTTL = 1;
  OptList<std::string> DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  common::orderedmap::ValueMapPtr NameServerPolicy;
  OptList<std::string> ProxyServerNameserver;
  common::orderedmap::ValueMapPtr ProxyServerNameserverPolicy;
  OptList<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
};

struct RawTun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::UserSpace;
  OptList<std::string> DNSHijack;
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  OptList<common::Prefix> Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  OptList<common::IP> LoopbackAddress;
  bool StrictRoute = false;
  OptList<common::Prefix> RouteAddress;
  OptList<std::string> RouteAddressSet;
  OptList<common::Prefix> RouteExcludeAddress;
  OptList<std::string> RouteExcludeAddressSet;
  OptList<std::string> IncludeInterface;
  OptList<std::string> ExcludeInterface;
  OptList<uint32_t> IncludeUID;
  OptList<std::string> IncludeUIDRange;
  OptList<uint32_t> ExcludeUID;
  OptList<std::string> ExcludeUIDRange;
  OptList<uint16_t> ExcludeSrcPort;
  OptList<std::string> ExcludeSrcPortRange;
  OptList<uint16_t> ExcludeDstPort;
  OptList<std::string> ExcludeDstPortRange;
  OptList<int64_t> IncludeAndroidUser;
  OptList<std::string> IncludePackage;
  OptList<std::string> ExcludePackage;
  OptList<std::string> IncludeMACAddress;
  OptList<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int64_t FileDescriptor = 0;
  OptList<common::Prefix> Inet4RouteAddress;
  OptList<common::Prefix> Inet6RouteAddress;
  OptList<common::Prefix> Inet4RouteExcludeAddress;
  OptList<common::Prefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = true;
  bool SendMsgX = false;
};

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  OptList<std::string> Token;
  OptMap Users;  // user id to password
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 15000;
  int64_t AuthenticationTimeout = 1000;
  OptList<std::string> ALPN = std::vector<std::string>{"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
};

struct RawSniffingConfig {
  OptList<std::string> Ports;
  std::optional<bool> OverrideDest;
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  OptList<std::string> Sniffing;
  OptList<std::string> ForceDomain = std::vector<std::string>{};
  OptList<std::string> SkipSrcAddress;
  OptList<std::string> SkipDstAddress;
  OptList<std::string> SkipDomain = std::vector<std::string>{};
  OptList<std::string> Ports = std::vector<std::string>{};
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  // Protocol name to settings, in document order; empty by default.
  std::optional<std::vector<std::pair<std::string, RawSniffingConfig>>> Sniff =
      std::vector<std::pair<std::string, RawSniffingConfig>>{};
};

struct RawConfig {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  OptList<std::string> Authentication = std::vector<std::string>{};
  OptList<common::Prefix> SkipAuthPrefixes;
  OptList<common::Prefix> LanAllowedIPs;
  OptList<common::Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  logging::LogLevel LogLevel = logging::LogLevel::Info;
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::optional<std::vector<listener::config::Tunnel>> Tunnels;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  component::process::FindProcessMode FindProcessMode = component::process::FindProcessMode::Strict;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = true;
  int64_t KeepAliveIdle = 0;
  int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;

  OptMap ProxyProvider;
  OptMap RuleProvider;
  OptList<common::structure::Value> Proxy = std::vector<common::structure::Value>{};
  OptList<common::structure::Value> ProxyGroup = std::vector<common::structure::Value>{};
  OptList<std::string> Rule = std::vector<std::string>{};
  std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> SubRules;
  OptList<common::structure::Value> Listeners;
  OptMap Hosts = NamedValues{};
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawZarthForAndroid ZarthForAndroid;
};

// The engine version the User-Agent carries.
inline constexpr std::string_view kVersion = "1.10.0";

// A fresh record with every default; `geodata-mode` takes the mode in force.
RawConfig DefaultRawConfig();
// Decodes a YAML document over the defaults. Any type error anywhere fails the whole call.
common::Result<RawConfig> UnmarshalRawConfig(std::string_view yaml);
// Decodes an already read document (a mapping or null) over the defaults.
common::Result<RawConfig> DecodeRawConfig(const common::structure::Value& doc);

// The JSON form of the record (the keys of config.yaml; `rules` as "rule").
nlohmann::ordered_json ToJson(const RawConfig& cfg);

}  // namespace config
