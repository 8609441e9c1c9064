/*
 * Turns a listener into one that speaks TLS or REALITY, or hands it back unchanged, depending on
 * the certificate, client-auth and REALITY settings. WrapTLS fills one TLS config step by step,
 * stops at the first setting that fails to load, and then puts the chosen wrapper around the
 * listener's shards. On the TLS path TlsListener attaches a TLS stream to each accepted
 * connection; on the REALITY path a dial callback leads back into the dispatcher through
 * DialThroughTunnel.
 */
#include "common/net/sharded_listener.h"
#include "component/ech/ech.h"
#include "component/ech/ech_conn.h"
#include "component/tls/keypair.h"
#include "component/tls/tls_conn.h"
#include "inner/tcp.h"
#include "listener/reality/builder.h"
#include "listener/reality/server.h"
#include "listener/serve/listen.h"
#include "listener/serve/listen_config.h"
#include "log/log.h"
#include "ntp/offset.h"

namespace listener::serve {

namespace {

using component::tls::ClientAuthType;

// Accepted connections do their TLS handshake, bounded in time, on their first read or write.
class TlsListener final : public common::net::Listener {
 public:
  TlsListener(common::net::ListenerPtr inner, component::tls::Config config)
      : inner_(std::move(inner)), config_(std::move(config)) {}

  common::net::Task<common::Result<common::net::ConnPtr>> Accept() override {
    while (true) {
      auto c = co_await inner_->Accept();
      if (!c) co_return common::Fail(c.error());
      auto tls = Wrap(*c);
      // A connection that cannot be wrapped costs only itself: it is closed and the loop accepts
      // the next one. An error of the inner listener is returned instead, so the caller can tell a
      // closed listener from one bad client.
      if (!tls) {
        (void)(*c)->Close();
        continue;
      }
      co_return *tls;
    }
  }
  common::Result<void> Close() override { return inner_->Close(); }
  common::net::Addr ListenAddr() const override { return inner_->ListenAddr(); }

 private:
  // ECH keys need the engine's own TLS; the ordinary stream serves the rest.
  common::Result<common::net::ConnPtr> Wrap(const common::net::ConnPtr& c) const {
    if (config_.get_encrypted_client_hello_keys) return component::ech::ServerConn(c, config_);
    auto tls = component::tls::TlsConn::Server(c, config_);
    if (!tls) return common::Fail(tls.error());
    return common::net::ConnPtr(*tls);
  }

  common::net::ListenerPtr inner_;
  component::tls::Config config_;
};

// The relay to a REALITY server's Dest goes through the dispatcher, pinned to `proxy` when one is set.
common::net::Task<common::Result<common::net::ConnPtr>> DialThroughTunnel(std::string address,
                                                                          std::string proxy) {
  // The tunnel is looked up at each dial, not when the listener is built, so a listener can be set
  // up before the tunnel exists; a dial made too early fails with an error.
  constant::Tunnel* tunnel = inner::GetTunnel();
  if (!tunnel) co_return common::Fail(inner::ErrTunnelUninitialized);
  auto conn = inner::HandleTcp(tunnel, address, proxy);
  co_return conn;
}

}  // namespace

// The match is exact, and empty or unknown text gives NoClientCert without an error. WrapTLS may
// still raise that result when a client CA is configured.
ClientAuthType ParseClientAuthType(std::string_view text) {
  if (text == "request") return ClientAuthType::RequestClientCert;
  if (text == "require-any") return ClientAuthType::RequireAnyClientCert;
  if (text == "verify-if-given") return ClientAuthType::VerifyClientCertIfGiven;
  if (text == "require-and-verify") return ClientAuthType::RequireAndVerifyClientCert;
  return ClientAuthType::NoClientCert;
}

common::Result<common::net::ListenerPtr> WrapTLS(const config::AuthServer& cfg, common::net::ListenerPtr ln,
                                                 std::chrono::milliseconds handshake_timeout,
                                                 std::vector<std::string> alpn) {
  component::tls::Config tls;
  tls.next_protos = std::move(alpn);
  tls.time = [] { return ntp::Now(); };
  // A client that stays silent or speaks another protocol is closed instead of holding the socket.
  tls.handshake_timeout = handshake_timeout;
  bool has_cert = !cfg.Certificate.empty() && !cfg.PrivateKey.empty();
  if (has_cert) {
    auto loader = component::tls::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
    if (!loader) return common::Fail(loader.error());
    // The callback asks the loader whenever a certificate is needed instead of fixing one
    // certificate in the config here.
    tls.get_certificate = [l = *loader](const component::tls::ClientHelloInfo&) { return l(); };
    if (!cfg.EchKey.empty()) {
      auto ech = component::ech::LoadECHKey(cfg.EchKey, tls);
      if (!ech) return common::Fail(ech.error());
    }
  } else if (!cfg.Certificate.empty() || !cfg.PrivateKey.empty()) {
    logging::Warnln("listener {}: certificate and private-key must be given together; TLS is off for it",
                    cfg.Listen);
  }
  tls.client_auth = ParseClientAuthType(cfg.ClientAuthType);
  // A client CA without a mode means full verification: an empty ClientAuthType parses to
  // NoClientCert and becomes RequireAndVerifyClientCert here. An explicit "request" is left as it
  // is.
  if (!cfg.ClientAuthCert.empty() && tls.client_auth == ClientAuthType::NoClientCert)
    tls.client_auth = ClientAuthType::RequireAndVerifyClientCert;
  // These two modes check the client's chain, so they need the CA pool. For "request" and
  // "require-any" ClientAuthCert is not loaded.
  if (tls.client_auth == ClientAuthType::VerifyClientCertIfGiven ||
      tls.client_auth == ClientAuthType::RequireAndVerifyClientCert) {
    auto pool = component::tls::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) return common::Fail(pool.error());
    tls.client_cas = *pool;
  }
  // This check has to follow the client-auth steps: a client CA given alone has already raised the
  // mode by now, so it is refused together with REALITY too.
  if (!cfg.RealityConfig.PrivateKey.empty()) {
    if (has_cert) return common::Fail("certificate is unavailable in reality");
    if (tls.client_auth != ClientAuthType::NoClientCert)
      return common::Fail("client-auth is unavailable in reality");
    auto builder = reality::Build(cfg.RealityConfig);
    if (!builder) return common::Fail(builder.error());
    builder->dial = [proxy = cfg.RealityConfig.Proxy](common::Context, std::string address) {
      return DialThroughTunnel(std::move(address), proxy);
    };
    // The dial callback must be set before this point, because the builder is moved into the
    // server. One server is created and handed to the listener of each shard.
    auto server = reality::NewServer(std::move(*builder));
    if (!server) return common::Fail(server.error());
    return common::net::WrapShards(ln, [server = *server](common::net::ListenerPtr shard) {
      return reality::NewListener(server, std::move(shard));
    });
  }
  if (!has_cert) return ln;
  return common::net::WrapShards(ln, [&tls](common::net::ListenerPtr shard) {
    return common::net::ListenerPtr(std::make_shared<TlsListener>(std::move(shard), tls));
  });
}

}  // namespace listener::serve
