/*
 * Turns the `plugin` name and its options into a PluginState once, then uses that state to wrap
 * connections to the server. SetupPlugin runs ParsePluginOptions, which decodes the options into
 * the record of the named plug-in, checks them and converts them to what the transport takes, and
 * then asks CheckPluginBuilt whether the layer exists. The state's obfsMode links the two phases:
 * it is set together with the matching option field, and WrapPluginConn dispatches on it and
 * dereferences that field. An empty obfsMode means plain Shadowsocks, so the connection passes
 * through unchanged. Errors travel back as Result values.
 */
#include "adapter/outbound/ss_plugin.h"

#include "common/structure/decoder.h"
#include "log/log.h"
#include "transport/simple_obfs/http.h"
#include "transport/simple_obfs/tls.h"
#include "transport/v2rayplugin/plugin.h"

namespace adapter::outbound {

namespace net = common::net;
using common::structure::Fields;
using common::structure::Value;

// The Describe functions bind option keys to record members for the decoder. This one is reached
// through the ECHOpts member of the two WebSocket records, so its keys sit one level down, under
// `ech-opts`.
void PluginECHOptions::Describe(Fields<PluginECHOptions>& f) {
  f.Field("Enable", &PluginECHOptions::Enable, R"(obfs:"enable,omitempty")")
      .Field("Config", &PluginECHOptions::Config, R"(obfs:"config,omitempty")")
      .Field("QueryServerName", &PluginECHOptions::QueryServerName, R"(obfs:"query-server-name,omitempty")");
}

// `mode` carries omitempty here, so leaving it out passes decoding. The empty Mode is then turned
// down by the tls/http check in ParsePluginOptions, and the user sees a mode error, not a decoding
// error.
void simpleObfsOption::Describe(Fields<simpleObfsOption>& f) {
  f.Field("Mode", &simpleObfsOption::Mode, R"(obfs:"mode,omitempty")")
      .Field("Host", &simpleObfsOption::Host, R"(obfs:"host,omitempty")");
}

// `mode` has no omitempty and is therefore a required key, unlike in simpleObfsOption: a missing
// one is reported by the decoder, a wrong one by the websocket check afterwards.
void v2rayObfsOption::Describe(Fields<v2rayObfsOption>& f) {
  using O = v2rayObfsOption;
  f.Field("Mode", &O::Mode, R"(obfs:"mode")")
      .Field("Host", &O::Host, R"(obfs:"host,omitempty")")
      .Field("Path", &O::Path, R"(obfs:"path,omitempty")")
      .Field("TLS", &O::TLS, R"(obfs:"tls,omitempty")")
      .Field("ECHOpts", &O::ECHOpts, R"(obfs:"ech-opts,omitempty")")
      .Field("Fingerprint", &O::Fingerprint, R"(obfs:"fingerprint,omitempty")")
      .Field("Certificate", &O::Certificate, R"(obfs:"certificate,omitempty")")
      .Field("PrivateKey", &O::PrivateKey, R"(obfs:"private-key,omitempty")")
      .Field("Headers", &O::Headers, R"(obfs:"headers,omitempty")")
      .Field("SkipCertVerify", &O::SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")")
      .Field("Mux", &O::Mux, R"(obfs:"mux,omitempty")")
      .Field("V2rayHttpUpgrade", &O::V2rayHttpUpgrade, R"(obfs:"v2ray-http-upgrade,omitempty")")
      .Field("V2rayHttpUpgradeFastOpen", &O::V2rayHttpUpgradeFastOpen,
             R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")");
}

// Shares its keys and member names with v2rayObfsOption except for the two HTTP upgrade switches.
// WebsocketOption is a template over both records and relies on the shared names, so a member
// renamed in one must be renamed in the other.
void gostObfsOption::Describe(Fields<gostObfsOption>& f) {
  using O = gostObfsOption;
  f.Field("Mode", &O::Mode, R"(obfs:"mode")")
      .Field("Host", &O::Host, R"(obfs:"host,omitempty")")
      .Field("Path", &O::Path, R"(obfs:"path,omitempty")")
      .Field("TLS", &O::TLS, R"(obfs:"tls,omitempty")")
      .Field("ECHOpts", &O::ECHOpts, R"(obfs:"ech-opts,omitempty")")
      .Field("Fingerprint", &O::Fingerprint, R"(obfs:"fingerprint,omitempty")")
      .Field("Certificate", &O::Certificate, R"(obfs:"certificate,omitempty")")
      .Field("PrivateKey", &O::PrivateKey, R"(obfs:"private-key,omitempty")")
      .Field("Headers", &O::Headers, R"(obfs:"headers,omitempty")")
      .Field("SkipCertVerify", &O::SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")")
      .Field("Mux", &O::Mux, R"(obfs:"mux,omitempty")");
}

// `host` is the one required key. A missing `version` keeps the record's default of 2, and a
// missing `alpn` leaves the optional unset, which ParsePluginOptions later replaces with its own
// list.
void shadowTLSOption::Describe(Fields<shadowTLSOption>& f) {
  using O = shadowTLSOption;
  f.Field("Password", &O::Password, R"(obfs:"password,omitempty")")
      .Field("Host", &O::Host, R"(obfs:"host")")
      .Field("Fingerprint", &O::Fingerprint, R"(obfs:"fingerprint,omitempty")")
      .Field("Certificate", &O::Certificate, R"(obfs:"certificate,omitempty")")
      .Field("PrivateKey", &O::PrivateKey, R"(obfs:"private-key,omitempty")")
      .Field("SkipCertVerify", &O::SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")")
      .Field("Version", &O::Version, R"(obfs:"version,omitempty")")
      .Field("ALPN", &O::ALPN, R"(obfs:"alpn,omitempty")");
}

// Password, host and version hint are required, and the script may be left out. The values go to
// the restls transport as given, and its NewClientConfig has the last word on whether they are
// acceptable.
void restlsOption::Describe(Fields<restlsOption>& f) {
  using O = restlsOption;
  f.Field("Password", &O::Password, R"(obfs:"password")")
      .Field("Host", &O::Host, R"(obfs:"host")")
      .Field("VersionHint", &O::VersionHint, R"(obfs:"version-hint")")
      .Field("RestlsScript", &O::RestlsScript, R"(obfs:"restls-script,omitempty")");
}

// Every key is optional, so kcptun may be chosen with no options at all; the record then holds
// zeros, false and empty strings. Keys follow their own spelling without hyphens, and the
// NoCongestion member is read from `nc`.
void kcpTunOption::Describe(Fields<kcpTunOption>& f) {
  using O = kcpTunOption;
  f.Field("Key", &O::Key, R"(obfs:"key,omitempty")")
      .Field("Crypt", &O::Crypt, R"(obfs:"crypt,omitempty")")
      .Field("Mode", &O::Mode, R"(obfs:"mode,omitempty")")
      .Field("Conn", &O::Conn, R"(obfs:"conn,omitempty")")
      .Field("AutoExpire", &O::AutoExpire, R"(obfs:"autoexpire,omitempty")")
      .Field("ScavengeTTL", &O::ScavengeTTL, R"(obfs:"scavengettl,omitempty")")
      .Field("MTU", &O::MTU, R"(obfs:"mtu,omitempty")")
      .Field("RateLimit", &O::RateLimit, R"(obfs:"ratelimit,omitempty")")
      .Field("SndWnd", &O::SndWnd, R"(obfs:"sndwnd,omitempty")")
      .Field("RcvWnd", &O::RcvWnd, R"(obfs:"rcvwnd,omitempty")")
      .Field("DataShard", &O::DataShard, R"(obfs:"datashard,omitempty")")
      .Field("ParityShard", &O::ParityShard, R"(obfs:"parityshard,omitempty")")
      .Field("DSCP", &O::DSCP, R"(obfs:"dscp,omitempty")")
      .Field("NoComp", &O::NoComp, R"(obfs:"nocomp,omitempty")")
      .Field("AckNodelay", &O::AckNodelay, R"(obfs:"acknodelay,omitempty")")
      .Field("NoDelay", &O::NoDelay, R"(obfs:"nodelay,omitempty")")
      .Field("Interval", &O::Interval, R"(obfs:"interval,omitempty")")
      .Field("Resend", &O::Resend, R"(obfs:"resend,omitempty")")
      .Field("NoCongestion", &O::NoCongestion, R"(obfs:"nc,omitempty")")
      .Field("SockBuf", &O::SockBuf, R"(obfs:"sockbuf,omitempty")")
      .Field("SmuxVer", &O::SmuxVer, R"(obfs:"smuxver,omitempty")")
      .Field("SmuxBuf", &O::SmuxBuf, R"(obfs:"smuxbuf,omitempty")")
      .Field("FrameSize", &O::FrameSize, R"(obfs:"framesize,omitempty")")
      .Field("StreamBuf", &O::StreamBuf, R"(obfs:"streambuf,omitempty")")
      .Field("KeepAlive", &O::KeepAlive, R"(obfs:"keepalive,omitempty")");
}

namespace {

// Absent `plugin-opts` decode as an empty map, so that required keys are still reported.
template <typename T>
common::Result<T> DecodePluginOpts(const Value& opts, T record) {
  // Held in a named local because src below is a reference that may bind to it and must stay valid
  // during Decode. A null opts takes this empty map, and other values are used in place.
  const Value empty = Value(common::structure::Map{});
  const Value& src = opts.IsNull() ? empty : opts;
  // Decoding writes over the record passed in by value, so keys that are absent keep the member
  // defaults, such as Mux = true or the built-in obfs host. On failure the half-filled record is
  // dropped and just the error leaves.
  if (auto r = common::structure::ObfsDecoder().Decode(src, &record); !r) return common::Fail(r.error());
  return record;
}

common::Error InitError(const std::string& addr, std::string_view plugin, const common::Error& cause) {
  return common::Wrapf(cause, "ss {} initialize {} error: {}", addr, plugin, cause.Text());
}

// The one place that says which layers this build has: a plug-in whose transport is missing fails
// construction here, after its options have been checked.
common::Result<void> CheckPluginBuilt(std::string_view plugin) {
  // These are the same exact names that ParsePluginOptions branches on. A plug-in added there must
  // be listed here too, or SetupPlugin refuses it even though its options were accepted.
  if (plugin == "obfs" || plugin == "v2ray-plugin" || plugin == "gost-plugin" || plugin == "shadow-tls" ||
      plugin == "restls" || plugin == "kcptun")
    return {};
  return common::Fail(common::Errorf("{}: this plug-in is not available in this build", plugin));
}

// Converts the options of either WebSocket plug-in to the common WebsocketPluginOption. The only
// failure comes from parsing the ECH block, which happens just when TLS is on; addr and plugin
// serve to label that error.
template <typename O>
common::Result<WebsocketPluginOption> WebsocketOption(const O& o, const std::string& addr,
                                                      std::string_view plugin) {
  WebsocketPluginOption w;
  w.Host = o.Host;
  w.Path = o.Path;
  w.Headers = o.Headers;
  w.Mux = o.Mux;
  // Has to be `if constexpr`: gostObfsOption has no such members, and a plain `if` would not
  // compile for it. For gost-plugin both switches keep their default of false.
  if constexpr (std::is_same_v<O, v2rayObfsOption>) {
    w.V2rayHttpUpgrade = o.V2rayHttpUpgrade;
    w.V2rayHttpUpgradeFastOpen = o.V2rayHttpUpgradeFastOpen;
  }
  // TLS keys take effect only with `tls: true`. Without it they stay at their defaults and the ECH
  // block is not parsed, so a malformed `ech-opts` does not stop a plain WebSocket setup.
  if (o.TLS) {
    w.TLS = true;
    w.SkipCertVerify = o.SkipCertVerify;
    w.Fingerprint = o.Fingerprint;
    w.Certificate = o.Certificate;
    w.PrivateKey = o.PrivateKey;
    auto ech = o.ECHOpts.ECHOptions().Parse();
    if (!ech) return common::Fail(InitError(addr, plugin, ech.error()));
    w.ECH = std::move(*ech);
  }
  return w;
}

// Copies the stored settings into the transport's own type. WrapPluginConn calls this anew for a
// connection and the source is const, so the state can serve the next connection unchanged.
// Designated initializers must follow the member order of the target struct.
transport::v2rayplugin::Option V2rayOptionOf(const WebsocketPluginOption& w) {
  return {.Host = w.Host,
          .Port = w.Port,
          .Path = w.Path,
          .Headers = w.Headers,
          .TLS = w.TLS,
          .ECHConfig = w.ECH,
          .SkipCertVerify = w.SkipCertVerify,
          .Fingerprint = w.Fingerprint,
          .Certificate = w.Certificate,
          .PrivateKey = w.PrivateKey,
          .Mux = w.Mux,
          .V2rayHttpUpgrade = w.V2rayHttpUpgrade,
          .V2rayHttpUpgradeFastOpen = w.V2rayHttpUpgradeFastOpen};
}

// The gost counterpart of V2rayOptionOf. The HTTP upgrade switches are left out, since
// WebsocketOption does not set them for gost-plugin.
transport::v2rayplugin::GostOption GostOptionOf(const WebsocketPluginOption& w) {
  return {.Host = w.Host,
          .Port = w.Port,
          .Path = w.Path,
          .Headers = w.Headers,
          .TLS = w.TLS,
          .ECHConfig = w.ECH,
          .SkipCertVerify = w.SkipCertVerify,
          .Fingerprint = w.Fingerprint,
          .Certificate = w.Certificate,
          .PrivateKey = w.PrivateKey,
          .Mux = w.Mux};
}

}  // namespace

// Each recognised name has a branch that decodes, validates, converts and sets obfsMode last. Any
// failure returns early, so a caller gets either a complete state or an error. The client
// fingerprint comes from the outbound, not from the plug-in options, and is used by shadow-tls and
// restls.
common::Result<PluginState> ParsePluginOptions(const std::string& name, const Value& opts,
                                               const std::string& addr, const std::string& client_fingerprint,
                                               bool& udp_over_tcp) {
  PluginState s;
  if (name == "obfs") {
    auto o = DecodePluginOpts(opts, simpleObfsOption{});
    if (!o)
      return common::Fail(
          common::Wrapf(o.error(), "ss {} initialize obfs error: {}", addr, o.error().Text()));
    if (o->Mode != "tls" && o->Mode != "http")
      return common::Fail(common::Errorf("ss {} obfs mode error: {}", addr, o->Mode));
    // The mode is copied before the whole record is moved on the next line; in the reverse order
    // Mode would be read from a moved-from string. For this plug-in obfsMode is the mode itself,
    // "tls" or "http", not the plug-in name.
    s.obfsMode = o->Mode;
    s.obfsOption = std::move(*o);
  } else if (name == "v2ray-plugin" || name == "gost-plugin") {
    // A view into the caller's string, which outlives this call; it labels errors with the plug-in
    // that was picked.
    const std::string_view plugin = name;
    if (name == "v2ray-plugin") {
      auto o = DecodePluginOpts(opts, v2rayObfsOption{});
      if (!o) return common::Fail(InitError(addr, plugin, o.error()));
      if (o->Mode != "websocket")
        return common::Fail(common::Errorf("ss {} obfs mode error: {}", addr, o->Mode));
      auto w = WebsocketOption(*o, addr, plugin);
      if (!w) return common::Fail(w.error());
      s.v2rayOption = std::move(*w);
    } else {
      auto o = DecodePluginOpts(opts, gostObfsOption{});
      if (!o) return common::Fail(InitError(addr, plugin, o.error()));
      if (o->Mode != "websocket")
        return common::Fail(common::Errorf("ss {} obfs mode error: {}", addr, o->Mode));
      auto w = WebsocketOption(*o, addr, plugin);
      if (!w) return common::Fail(w.error());
      s.gostOption = std::move(*w);
    }
    // Both plug-ins share this mode. WrapPluginConn tells them apart by which of v2rayOption and
    // gostOption holds a value, so only one of them may be set.
    s.obfsMode = "websocket";
  } else if (name == "shadow-tls") {
    auto o = DecodePluginOpts(opts, shadowTLSOption{});
    // The error label is "shadow-tls-plugin", while the configured name is "shadow-tls"; restls
    // and kcptun add the same suffix in their messages.
    if (!o) return common::Fail(InitError(addr, "shadow-tls-plugin", o.error()));
    ShadowTLSOption t;
    t.Password = o->Password;
    t.Host = o->Host;
    t.Fingerprint = o->Fingerprint;
    t.Certificate = o->Certificate;
    t.PrivateKey = o->PrivateKey;
    t.ClientFingerprint = client_fingerprint;
    t.SkipCertVerify = o->SkipCertVerify;
    t.Version = o->Version;
    // The optional separates a missing key from a given list. No `alpn` offers h2 and http/1.1,
    // while `alpn: [h2]` replaces the default and offers h2 alone.
    t.ALPN = o->ALPN ? *o->ALPN : std::vector<std::string>{"h2", "http/1.1"};
    s.shadowTLSOption = std::move(t);
    s.obfsMode = "shadow-tls";
  } else if (name == "restls") {
    auto o = DecodePluginOpts(opts, restlsOption{});
    if (!o) return common::Fail(InitError(addr, "restls-plugin", o.error()));
    // The client configuration is built once here and reused for later connections, so a bad
    // version hint or script shows up when the outbound is built and not at the first dial.
    auto config = transport::restls::NewClientConfig(o->Host, o->Password, o->VersionHint, o->RestlsScript,
                                                     client_fingerprint);
    if (!config) return common::Fail(InitError(addr, "restls-plugin", config.error()));
    // Positional initialization: the order must match RestlsSettings. The first five members are
    // all strings, so swapping two of them would still compile and silently mix up the settings.
    s.restlsConfig = RestlsSettings{o->Host,         o->Password,        o->VersionHint,
                                    o->RestlsScript, client_fingerprint, std::move(*config)};
    s.obfsMode = "restls";
  } else if (name == "kcptun") {
    auto o = DecodePluginOpts(opts, kcpTunOption{});
    if (!o) return common::Fail(InitError(addr, "kcptun-plugin", o.error()));
    // An alias for the decoded record, not a copy. It must not be read after `*o` is moved into
    // the state below, which is why the transport configuration is filled first.
    const kcpTunOption& k = *o;
    transport::kcptun::Config config{.Key = k.Key,
                                     .Crypt = k.Crypt,
                                     .Mode = k.Mode,
                                     .Conn = k.Conn,
                                     .AutoExpire = k.AutoExpire,
                                     .ScavengeTTL = k.ScavengeTTL,
                                     .MTU = k.MTU,
                                     .RateLimit = k.RateLimit,
                                     .SndWnd = k.SndWnd,
                                     .RcvWnd = k.RcvWnd,
                                     .DataShard = k.DataShard,
                                     .ParityShard = k.ParityShard,
                                     .DSCP = k.DSCP,
                                     .NoComp = k.NoComp,
                                     .AckNodelay = k.AckNodelay,
                                     .NoDelay = k.NoDelay,
                                     .Interval = k.Interval,
                                     .Resend = k.Resend,
                                     .NoCongestion = k.NoCongestion,
                                     .SockBuf = k.SockBuf,
                                     .SmuxVer = k.SmuxVer,
                                     .SmuxBuf = k.SmuxBuf,
                                     .FrameSize = k.FrameSize,
                                     .StreamBuf = k.StreamBuf,
                                     .KeepAlive = k.KeepAlive};
    auto client = transport::kcptun::Client::NewClient(std::move(config));
    if (!client) return common::Fail(InitError(addr, "kcptun-plugin", client.error()));
    // The client is kept in the state as a shared pointer, so copies of the PluginState refer to
    // the same kcptun client.
    s.kcptunClient = std::move(*client);
    s.kcptun_option = std::move(*o);
    // Reached only after the client was created, so a failed setup leaves the caller's flag as it
    // was. The other plug-ins do not touch it, and a value of true passed in is never cleared.
    udp_over_tcp = true;
    s.obfsMode = "kcptun";
  } else {
    // Names are exact: "Obfs" or "simple-obfs" pick nothing, which a user should hear about.
    if (!name.empty()) logging::Warnln("[ss] {}: unknown plugin {}, using plain Shadowsocks", addr, name);
    return s;
  }
  return s;
}

common::Result<PluginState> SetupPlugin(const std::string& name, const Value& opts, const std::string& addr,
                                        const std::string& client_fingerprint, bool& udp_over_tcp) {
  auto s = ParsePluginOptions(name, opts, addr, client_fingerprint, udp_over_tcp);
  if (!s) return common::Fail(s.error());
  // Must come before the build check. An unknown name such as "Obfs" has fallen back to plain
  // Shadowsocks with an empty obfsMode, and CheckPluginBuilt would turn that fallback into an
  // error.
  if (s->obfsMode.empty()) return s;
  if (auto built = CheckPluginBuilt(name); !built) return common::Fail(built.error());
  return s;
}

// Takes ownership of conn and returns it wrapped. As a coroutine it keeps its own copy of addr,
// but state is held by reference and must stay alive until the task finishes. The option
// dereferences are unchecked and rely on a state made by ParsePluginOptions.
net::Task<common::Result<PluginConn>> WrapPluginConn(common::Context ctx, net::ConnPtr conn,
                                                     const PluginState& state, std::string addr) {
  PluginConn out;
  if (state.obfsMode == "tls") {
    out.conn = transport::simple_obfs::NewTLSObfs(std::move(conn), state.obfsOption->Host);
  } else if (state.obfsMode == "http") {
    // The text after the last colon is the port, so "[::1]:8388" gives "8388" despite the colons
    // inside the address. Without a colon the port is empty.
    const size_t colon = addr.rfind(':');
    std::string port = colon == std::string::npos ? std::string() : addr.substr(colon + 1);
    out.conn = transport::simple_obfs::NewHTTPObfs(std::move(conn), state.obfsOption->Host, std::move(port));
  } else if (state.obfsMode == "websocket") {
    // Starts as an error so that a "websocket" state with neither option set fails with a message
    // and does not return an empty connection.
    common::Result<net::ConnPtr> ws = common::Fail("no WebSocket plug-in option");
    if (state.v2rayOption) {
      // A local of the coroutine, so it lives on in the coroutine frame while the handshake below
      // is suspended.
      const transport::v2rayplugin::Option option = V2rayOptionOf(*state.v2rayOption);
      ws = co_await transport::v2rayplugin::NewV2rayObfs(ctx, std::move(conn), option);
    } else if (state.gostOption) {
      const transport::v2rayplugin::GostOption option = GostOptionOf(*state.gostOption);
      ws = co_await transport::v2rayplugin::NewGostWebsocket(ctx, std::move(conn), option);
    }
    if (!ws)
      co_return common::Fail(common::Wrapf(ws.error(), "{} connect error: {}", addr, ws.error().Text()));
    out.conn = std::move(*ws);
  } else if (state.obfsMode == "shadow-tls") {
    auto c = co_await transport::shadowtls::NewShadowTLS(ctx, std::move(conn), *state.shadowTLSOption);
    if (!c) co_return common::Fail(c.error());
    out.conn = std::move(*c);
    // Set for shadow-tls and restls only. The caller then holds back the Shadowsocks request until
    // there is payload to send with it; the other layers leave the flag false.
    out.early = true;
  } else if (state.obfsMode == "restls") {
    auto c = co_await transport::restls::NewRestls(ctx, std::move(conn), state.restlsConfig->config);
    if (!c)
      co_return common::Fail(
          common::Wrapf(c.error(), "{} (restls) connect error: {}", addr, c.error().Text()));
    out.conn = std::move(*c);
    out.early = true;
  } else {
    // kcptun hands over its own stream; the other layers are refused when the outbound is built.
    out.conn = std::move(conn);
  }
  co_return out;
}

}  // namespace adapter::outbound
