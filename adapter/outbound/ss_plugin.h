// The plug-in layer of the Shadowsocks client: the `plugin` and `plugin-opts` keys pick one layer
// between the socket and the Shadowsocks stream. Options are checked once when the outbound is built;
// each new connection is then wrapped by the chosen layer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/structure/value.h"
#include "component/ech/ech.h"
#include "transport/kcptun/client.h"
#include "transport/restls/client.h"
#include "transport/shadowtls/client.h"

namespace common::structure {
template <typename T>
class Fields;
}

namespace adapter::outbound {

// The obfs host of simple-obfs, v2ray-plugin and gost-plugin when `host` is not given.
inline constexpr std::string_view kObfsHost = "bing.com";

// The `ech-opts` block of the plug-in options, read with the plug-in options' own tag.
struct PluginECHOptions {
  bool Enable = false;
  std::string Config = {};
  std::string QueryServerName = {};

  static void Describe(common::structure::Fields<PluginECHOptions>& f);
  component::ech::ECHOptions ECHOptions() const { return {Enable, Config, QueryServerName}; }
};

struct simpleObfsOption {
  std::string Mode = {};
  std::string Host = std::string(kObfsHost);

  static void Describe(common::structure::Fields<simpleObfsOption>& f);
};

struct v2rayObfsOption {
  std::string Mode = {};
  std::string Host = std::string(kObfsHost);
  std::string Path = {};
  bool TLS = false;
  PluginECHOptions ECHOpts = {};
  std::string Fingerprint = {};
  std::string Certificate = {};
  std::string PrivateKey = {};
  std::map<std::string, std::string> Headers = {};
  bool SkipCertVerify = false;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;

  static void Describe(common::structure::Fields<v2rayObfsOption>& f);
};

struct gostObfsOption {
  std::string Mode = {};
  std::string Host = std::string(kObfsHost);
  std::string Path = {};
  bool TLS = false;
  PluginECHOptions ECHOpts = {};
  std::string Fingerprint = {};
  std::string Certificate = {};
  std::string PrivateKey = {};
  std::map<std::string, std::string> Headers = {};
  bool SkipCertVerify = false;
  bool Mux = true;

  static void Describe(common::structure::Fields<gostObfsOption>& f);
};

struct shadowTLSOption {
  std::string Password = {};
  std::string Host = {};
  std::string Fingerprint = {};
  std::string Certificate = {};
  std::string PrivateKey = {};
  bool SkipCertVerify = false;
  int Version = 2;
  std::optional<std::vector<std::string>> ALPN = {};

  static void Describe(common::structure::Fields<shadowTLSOption>& f);
};

struct restlsOption {
  std::string Password = {};
  std::string Host = {};
  std::string VersionHint = {};
  std::string RestlsScript = {};

  static void Describe(common::structure::Fields<restlsOption>& f);
};

struct kcpTunOption {
  std::string Key = {};
  std::string Crypt = {};
  std::string Mode = {};
  int Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0,
      DataShard = 0, ParityShard = 0, DSCP = 0;
  bool NoComp = false, AckNodelay = false;
  int NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0, SmuxBuf = 0,
      FrameSize = 0, StreamBuf = 0, KeepAlive = 0;

  static void Describe(common::structure::Fields<kcpTunOption>& f);
};

// The layer-side settings of v2ray-plugin and gost-plugin, made from their options.
struct WebsocketPluginOption {
  std::string Host;
  std::string Port;  // stays empty
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  component::ech::ConfigPtr ECH;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;          // v2ray-plugin only
  bool V2rayHttpUpgradeFastOpen = false;  // v2ray-plugin only
};

using transport::shadowtls::ShadowTLSOption;

struct RestlsSettings {
  std::string host, password, version_hint, script, client_fingerprint;
  transport::restls::ClientConfig config;  // made from the fields above
};

// What the chosen plug-in leaves in the outbound; only its own fields are set.
struct PluginState {
  std::string obfsMode;  // "tls", "http", "websocket", "shadow-tls", "restls", "kcptun" or empty
  std::optional<simpleObfsOption> obfsOption;
  std::optional<WebsocketPluginOption> v2rayOption;
  std::optional<WebsocketPluginOption> gostOption;
  std::optional<ShadowTLSOption> shadowTLSOption;
  std::optional<RestlsSettings> restlsConfig;
  std::optional<kcpTunOption> kcptun_option;
  std::shared_ptr<transport::kcptun::Client> kcptunClient;
};

// Checks the options of plug-in `name` for the outbound at `addr`; `udp_over_tcp` is switched on by
// kcptun. A name that is no plug-in leaves plain Shadowsocks and logs a warning naming it.
common::Result<PluginState> ParsePluginOptions(const std::string& name, const common::structure::Value& opts,
                                               const std::string& addr, const std::string& client_fingerprint,
                                               bool& udp_over_tcp);

// ParsePluginOptions, then a refusal of the plug-ins whose layer this build lacks.
common::Result<PluginState> SetupPlugin(const std::string& name, const common::structure::Value& opts,
                                        const std::string& addr, const std::string& client_fingerprint,
                                        bool& udp_over_tcp);

struct PluginConn {
  common::net::ConnPtr conn;
  bool early = false;  // the Shadowsocks request waits for the first payload
};

// The layer of `state` over a new connection to the server at `addr`.
common::net::Task<common::Result<PluginConn>> WrapPluginConn(common::Context ctx, common::net::ConnPtr conn,
                                                             const PluginState& state, std::string addr);

}  // namespace adapter::outbound
