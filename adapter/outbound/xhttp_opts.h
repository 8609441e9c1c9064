// The `xhttp-opts` record of the VLESS outbound and the XHTTP client built from it: the upload
// transports and, with `download-settings`, the download transports to their own server.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/decoder.h"
#include "component/ech/ech.h"
#include "component/tls/reality_opts.h"
#include "constant/interfaces.h"
#include "transport/vmess/tls.h"
#include "transport/xhttp/client.h"

namespace adapter::outbound {

struct XHTTPReuseSettings {
  std::string MaxConcurrency = {};
  std::string MaxConnections = {};
  std::string CMaxReuseTimes = {};
  std::string HMaxRequestTimes = {};
  std::string HMaxReusableSecs = {};
  int HKeepAlivePeriod = 0;

  static void Describe(common::structure::Fields<XHTTPReuseSettings>& f);
};

// Every field left out takes the main value.
struct XHTTPDownloadSettings {
  std::optional<std::string> Path = {};
  std::optional<std::string> Host = {};
  std::optional<std::map<std::string, std::string>> Headers = {};
  std::optional<bool> NoGRPCHeader = {};
  std::optional<std::string> XPaddingBytes = {};
  std::optional<std::string> ScMaxEachPostBytes = {};
  std::optional<XHTTPReuseSettings> ReuseSettings = {};
  std::optional<std::string> Server = {};
  std::optional<int> Port = {};
  std::optional<bool> TLS = {};
  std::optional<std::vector<std::string>> ALPN = {};
  std::optional<component::ech::ECHOptions> ECHOpts = {};
  std::optional<component::tls::RealityOptions> RealityOpts = {};
  std::optional<bool> SkipCertVerify = {};
  std::optional<std::string> Fingerprint = {};
  std::optional<std::string> Certificate = {};
  std::optional<std::string> PrivateKey = {};
  std::optional<std::string> ServerName = {};
  std::optional<std::string> ClientFingerprint = {};

  static void Describe(common::structure::Fields<XHTTPDownloadSettings>& f);
};

struct XHTTPOptions {
  std::string Path = {};
  std::string Host = {};
  std::string Mode = {};
  std::map<std::string, std::string> Headers = {};
  bool NoGRPCHeader = false;
  std::string XPaddingBytes = {};
  std::string ScMaxEachPostBytes = {};
  std::optional<XHTTPReuseSettings> ReuseSettings = {};
  std::optional<XHTTPDownloadSettings> DownloadSettings = {};

  static void Describe(common::structure::Fields<XHTTPOptions>& f);
};

// Where one direction of XHTTP goes and how its connections are secured.
struct XHTTPEndpoint {
  std::string Server;
  int Port = 0;
  bool TLS = false;
  std::vector<std::string> ALPN;
  transport::vmess::TLSConfig tls_block;  // Host, verification, client fingerprint, ECH, REALITY
};

extern const common::Error ErrXHTTPStreamOneWithDownload;  // xhttp mode "stream-one" cannot be ...
extern const common::Error ErrXHTTP3NeedsTLS;              // "xhttp HTTP/3 requires TLS"
extern const common::Error ErrXHTTP3NoReality;             // "xhttp HTTP/3 does not support reality"

// The XHTTP client for `main` (the outbound's own server and TLS settings) under `opts`, dialling
// through `dialer`.
common::Result<std::unique_ptr<transport::xhttp::Client>> NewXHTTPClient(
    const XHTTPOptions& opts, const XHTTPEndpoint& main, const std::string& server_name,
    std::shared_ptr<constant::Dialer> dialer);

}  // namespace adapter::outbound
