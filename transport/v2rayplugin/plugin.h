// The v2ray-plugin and gost-plugin carriers of the Shadowsocks outbound: the Shadowsocks stream rides
// a WebSocket connection (optionally over TLS). v2ray-plugin may multiplex it as the one Mux.Cool
// sub-connection; gost-plugin as the one stream of an smux session of its own.
#pragma once

#include <map>
#include <string>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/ech/ech.h"

namespace transport::v2rayplugin {

// v2ray-plugin options.
struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  component::ech::ConfigPtr ECHConfig = nullptr;
  bool SkipCertVerify = false;
  std::string Fingerprint;  // certificate pin
  std::string Certificate;  // client certificate and key
  std::string PrivateKey;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// gost-plugin options: those of v2ray-plugin without the HTTP-upgrade mode.
struct GostOption {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  component::ech::ConfigPtr ECHConfig = nullptr;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
};

// Over `conn` (the raw connection to the server, which the result owns): the stream the Shadowsocks
// cipher then runs on.
common::net::Task<common::Result<common::net::ConnPtr>> NewV2rayObfs(common::Context ctx,
                                                                     common::net::ConnPtr conn,
                                                                     const Option& option);
common::net::Task<common::Result<common::net::ConnPtr>> NewGostWebsocket(common::Context ctx,
                                                                         common::net::ConnPtr conn,
                                                                         const GostOption& option);

// The canonical form of a header name: the first letter of each dash-separated word upper case, the
// rest lower case.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace transport::v2rayplugin
