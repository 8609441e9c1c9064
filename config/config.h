// The runtime configuration and the parse that builds it from config.yaml. A parse puts the new
// general settings into force while it runs and puts the previous ones back when it ends, so parses
// and applies must not overlap.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "component/fakeip/pool.h"
#include "component/fakeip/skipper.h"
#include "component/resolver/hosts.h"
#include "component/sniffer/dispatcher.h"
#include "component/trie/domain.h"
#include "config/general.h"
#include "config/raw_config.h"
#include "constant/inbound_iface.h"
#include "constant/interfaces.h"
#include "constant/provider_iface.h"
#include "constant/rule_iface.h"
#include "dns/client_factory.h"
#include "dns/resolver.h"
#include "listener/config/tunnel.h"
#include "transport/socks5/authenticator.h"

namespace config {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  bool DisableQUICGSO = false;
  bool DisableQUICECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  int64_t Port = 0;
  int64_t Interval = 0;  // minutes
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};

struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  std::vector<std::shared_ptr<const constant::IpMatcher>> FallbackIPFilter;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> FallbackDomainFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::vector<dns::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  std::optional<common::Prefix> FakeIPRange;
  component::fakeip::PoolPtr FakeIPPool;
  std::optional<common::Prefix> FakeIPRange6;
  component::fakeip::PoolPtr FakeIPPool6;
  std::shared_ptr<component::fakeip::Skipper> FakeIPSkipper;
  int64_t FakeIPTTL = 0;
  std::vector<dns::Policy> NameServerPolicy;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::Policy> ProxyServerPolicy;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

using HostsTrie = component::trie::DomainTrie<component::resolver::HostValue>;
using ProxyMap = std::map<std::string, constant::ProxyPtr>;
using ProviderMap = std::map<std::string, constant::ProxyProviderPtr>;
using RuleProviderMap = std::map<std::string, constant::RuleProviderPtr>;
using ListenerMap = std::map<std::string, std::shared_ptr<constant::InboundListener>>;

struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  config::DNS DNS;
  std::shared_ptr<HostsTrie> Hosts;
  config::Profile Profile;
  constant::RuleList Rules;
  // Held in place: SUB-RULE rules point at it.
  std::shared_ptr<constant::SubRuleTable> SubRules;
  std::vector<transport::socks5::AuthUser> Users;
  ProxyMap Proxies;
  ListenerMap Listeners;
  ProviderMap Providers;
  RuleProviderMap RuleProviders;
  std::vector<listener::config::Tunnel> Tunnels;
  component::sniffer::Config Sniffer;
  config::TLS TLS;
};

// The build's x86-64 level text; the ARM and MIPS texts are empty on this build.
inline constexpr std::string_view AMD64Level = "v1";
inline constexpr std::string_view ARMVersion = "";
inline constexpr std::string_view MIPSFloat = "";

// UnmarshalRawConfig, then ParseRawConfig.
common::Result<std::shared_ptr<Config>> Parse(std::string_view yaml);
// Builds the runtime configuration. It clears the IPv6 defaults of `raw` when IPv6 is off or the
// machine has no global IPv6 address.
common::Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig& raw);

// Whether the machine can use IPv6 (SKIP_SYSTEM_IPV6_CHECK true skips the check).
bool verifyIP6();

// The proxy and group names in document order, for the control surface.
void SetProxyNameList(std::shared_ptr<const std::vector<std::string>> names);
std::shared_ptr<const std::vector<std::string>> GetProxyNameList();

}  // namespace config
