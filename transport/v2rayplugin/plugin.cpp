/*
 * Turns a raw server connection into the stream the Shadowsocks cipher writes to. Both option
 * structs are flattened into one Carrier, from which BuildConfig makes the WebSocket settings, and
 * the handshake then runs over the connection. The two entry points share that path and part only
 * at the end, where Mux adds either a Mux.Cool connection or one smux stream. A settings error is
 * returned before the handshake starts.
 */
#include "transport/v2rayplugin/plugin.h"

#include <boost/asio/this_coro.hpp>

#include "transport/muxcool/mux.h"
#include "transport/smux/owned_stream.h"
#include "transport/smux/session.h"
#include "transport/v2rayplugin/config.h"
#include "transport/vmess/websocket.h"

namespace transport::v2rayplugin {

namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

// What both carriers share.
struct Carrier {
  std::string Host, Port, Path;
  // Borrowed from the option struct, which therefore has to outlive the Carrier.
  const std::map<std::string, std::string>* Headers;
  bool TLS;
  component::ech::ConfigPtr ECHConfig;
  bool SkipCertVerify;
  std::string Fingerprint, Certificate, PrivateKey;
  // The gost initialiser stops at PrivateKey, so these defaults are what it gets.
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

Result<vmess::WebsocketConfig> BuildConfig(const Carrier& c) {
  vmess::WebsocketConfig cfg;
  // Names that differ only in case end up under one key: "x-one" and "X-ONE" both add a value to
  // "X-One".
  for (const auto& [name, value] : *c.Headers) cfg.Headers[CanonicalHeaderKey(name)].push_back(value);
  cfg.Host = c.Host;
  cfg.Port = c.Port;
  cfg.Path = c.Path;
  cfg.V2rayHttpUpgrade = c.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = c.V2rayHttpUpgradeFastOpen;
  if (c.TLS) {
    cfg.TLS = true;
    vmess::TLSConfig tls;
    tls.Host = c.Host;
    tls.SkipCertVerify = c.SkipCertVerify;
    tls.NextProtos = {"http/1.1"};
    tls.FingerPrint = c.Fingerprint;
    tls.Certificate = c.Certificate;
    tls.PrivateKey = c.PrivateKey;
    tls.ECH = c.ECHConfig;
    // A bad pin or client certificate fails here, before anything is sent.
    auto std_config = tls.ToStdConfig();
    if (!std_config) return common::Fail(std_config.error());
    // The lookup works for any spelling the user chose, because the keys are canonical by now. The
    // first value replaces only the TLS name; cfg.Host keeps the option's host.
    auto host = cfg.Headers.find("Host");
    if (host != cfg.Headers.end() && !host->second.empty()) tls.Host = host->second.front();
    cfg.TLSConfig = std::move(tls);
  }
  return cfg;
}

// The initialiser is positional, so its order has to follow the field order of Carrier.
Carrier Of(const Option& o) {
  return {o.Host,
          o.Port,
          o.Path,
          &o.Headers,
          o.TLS,
          o.ECHConfig,
          o.SkipCertVerify,
          o.Fingerprint,
          o.Certificate,
          o.PrivateKey,
          o.V2rayHttpUpgrade,
          o.V2rayHttpUpgradeFastOpen};
}

Carrier Of(const GostOption& o) {
  return {o.Host,      o.Port,           o.Path,        &o.Headers,    o.TLS,
          o.ECHConfig, o.SkipCertVerify, o.Fingerprint, o.Certificate, o.PrivateKey};
}

Task<Result<ConnPtr>> Websocket(common::Context ctx, ConnPtr conn, const Carrier& c) {
  auto cfg = BuildConfig(c);
  if (!cfg) co_return common::Fail(cfg.error());
  co_return co_await vmess::StreamWebsocketConn(ctx, std::move(conn), *cfg);
}

}  // namespace

Result<vmess::WebsocketConfig> WebsocketConfigOf(const Option& option) { return BuildConfig(Of(option)); }
Result<vmess::WebsocketConfig> WebsocketConfigOf(const GostOption& option) { return BuildConfig(Of(option)); }

// Only ASCII letters change; other bytes are copied as they are.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // Only a dash starts a new word, so "a--b" becomes "A--B" but "x_y" becomes "X_y".
    upper = ch == '-';
  }
  return out;
}

// `o` is read again after the handshake, so the caller has to keep it alive until the task ends.
Task<Result<ConnPtr>> NewV2rayObfs(common::Context ctx, ConnPtr conn, const Option& o) {
  const Carrier c = Of(o);
  auto ws = co_await Websocket(ctx, std::move(conn), c);
  if (!ws) co_return common::Fail(ws.error());
  if (!o.Mux) co_return *ws;
  auto ex = co_await asio::this_coro::executor;
  co_return muxcool::NewMux(*ws, 0, 0, "127.0.0.1", "tcp", ex);
}

Task<Result<ConnPtr>> NewGostWebsocket(common::Context ctx, ConnPtr conn, const GostOption& o) {
  const Carrier c = Of(o);
  auto ws = co_await Websocket(ctx, std::move(conn), c);
  if (!ws) co_return common::Fail(ws.error());
  if (!o.Mux) co_return *ws;
  smux::Config config;
  config.Version = 1;
  config.KeepAliveDisabled = true;
  config.KeepAliveInterval = std::chrono::seconds(10);
  config.KeepAliveTimeout = std::chrono::seconds(30);
  // A larger write is split: 100000 bytes need at least four frames, as three carry only 98304.
  config.MaxFrameSize = 32768;
  config.MaxReceiveBuffer = 4194304;
  config.MaxStreamBuffer = 65536;
  auto ex = co_await asio::this_coro::executor;
  auto session = smux::Client(*ws, config, ex);
  if (!session) co_return common::Fail(session.error());
  auto stream = co_await (*session)->OpenStream();
  if (!stream) {
    (void)(*session)->Close();
    co_return common::Fail(stream.error());
  }
  // The session moves into the result, so it lives as long as its stream does.
  co_return smux::NewOwnedStream(std::move(*stream), std::move(*session));
}

}  // namespace transport::v2rayplugin
