/*
 * Turns TLS settings into the engine's client configuration and opens client connections with
 * either the engine's own hello or a fingerprint's. UConfig packs the certificate check into a
 * callback that owns what it needs, so the settings may go away afterwards. UClient hooks the
 * hello edit and keeps its switches in a struct shared with the connection, so the Build methods
 * still affect the hello until it is built. GetTLSConnectionState reads the result back from
 * either kind of connection.
 */
#include "component/tls/uconn.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "component/tls/openssl_util.h"
#include "component/tls/tls_conn.h"
#include "lib/tls/credential.h"
#include "lib/tls/messages.h"

namespace component::tls {

namespace {

// The chain check of the ordinary TLS client, for the engine's callback.
common::Result<void> VerifyChain(const Config& c, std::span<const std::vector<uint8_t>> chain,
                                 X509_STORE* store) {
  // The server's own certificate must come first in the chain; the others only help to build a
  // path to a root in the store.
  if (chain.empty()) return common::Fail("tls: server sent no certificate");
  ossl::X509Ptr leaf = ossl::ParseDerCertificate(chain[0]);
  if (!leaf) return common::Fail("tls: failed to parse certificate from server");
  ossl::X509StackPtr rest(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) {
    ossl::X509Ptr x = ossl::ParseDerCertificate(chain[i]);
    if (!x) return common::Fail("tls: failed to parse certificate from server");
    // release() hands the certificate over to the stack, which leaves a single owner.
    sk_X509_push(rest.get(), x.release());
  }
  ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), rest.get()) != 1) {
    return common::Fail(ossl::Failure("tls: verify"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Without a clock in the settings, OpenSSL checks validity periods against the current time.
  if (c.time) X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(c.time()));
  if (!c.server_name.empty()) ossl::SetExpectedName(param, c.server_name);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    return common::Fail(
        common::Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(err)));
  }
  return {};
}

}  // namespace

common::Result<lib::tls::Credential> UCertificate(const Certificate& cert) {
  STACK_OF(X509)* inter = cert.Intermediates();
  std::vector<X509*> list;
  // The listed pointers are borrowed from cert, since sk_X509_value adds no reference. A null
  // stack counts as -1, so the loop is skipped and the list stays empty.
  for (int i = 0; i < sk_X509_num(inter); ++i) list.push_back(sk_X509_value(inter, i));
  return lib::tls::Credential::FromOpenSsl(cert.Leaf(), list, cert.PrivateKey());
}

common::Result<lib::tls::ClientConfig> UConfig(const Config& config) {
  // With no name there is nothing to match the certificate against, so that is accepted only when
  // verification is off.
  if (config.server_name.empty() && !config.insecure_skip_verify) {
    return common::Fail("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  lib::tls::ClientConfig out;
  out.server_name = config.server_name;
  out.alpn = config.next_protos;
  // Zero means no minimum was set, which leaves TLS 1.2 allowed; a minimum of TLS 1.3 turns it
  // off.
  out.allow_tls12 = config.min_version == 0 || config.min_version <= VersionTLS12;

  std::shared_ptr<X509_STORE> store;
  if (!config.insecure_skip_verify) {
    if (config.root_cas) {
      X509_STORE* s = config.root_cas->Store();
      // The deleter below drops one reference, so one is taken here; otherwise the pool's own
      // reference would be released.
      X509_STORE_up_ref(s);
      store.reset(s, &X509_STORE_free);
    } else {
      store.reset(X509_STORE_new(), &X509_STORE_free);
      if (!store || X509_STORE_set_default_paths(store.get()) != 1) ERR_clear_error();
    }
  }
  // The callback runs during a later handshake, so it holds its own copy of the settings instead
  // of a reference to the caller's.
  auto settings = std::make_shared<const Config>(config);
  out.verify_certificate = [settings, store](std::span<const std::vector<uint8_t>> chain,
                                             std::string_view) -> common::Result<void> {
    // Under insecure_skip_verify the store stays null and the chain check is passed over, but
    // verify_connection still runs.
    if (store) {
      if (auto r = VerifyChain(*settings, chain, store.get()); !r) return r;
    }
    if (settings->verify_connection) {
      // Only the configured name and the raw chain are filled in; version and negotiated protocol
      // keep their defaults.
      ConnectionState st;
      st.server_name = settings->server_name;
      st.peer_certificates.assign(chain.begin(), chain.end());
      return settings->verify_connection(st);
    }
    return {};
  };
  // The certificate is fetched once, here, not when a server asks for it, and a failure fails the
  // whole conversion.
  if (config.get_client_certificate) {
    auto cert = config.get_client_certificate();
    if (!cert) return common::Fail(cert.error());
    auto cred = UCertificate(*cert);
    if (!cred) return common::Fail(cred.error());
    out.certificate = std::make_shared<const lib::tls::Credential>(std::move(*cred));
  }
  return out;
}

void ForceHttp11Alpn(lib::tls::ClientHello& hello) {
  const std::vector<std::string> http11 = {"http/1.1"};
  // An existing entry is replaced in place, which keeps its position among the extensions.
  if (lib::tls::Extension* e = hello.Find(lib::tls::ext::kAlpn)) {
    *e = lib::tls::build::Alpn(http11);
  } else {
    hello.extensions.push_back(lib::tls::build::Alpn(http11));
  }
}

common::Result<void> UConn::Prepare(const Edits& e, lib::tls::ClientHelloState& state) {
  // The layout fills the hello first, because the two edits below change what it put there.
  if (auto r = ApplyHelloLayout(e.layout, e.server_name, e.alpn, state); !r) return r;
  if (e.websocket) ForceHttp11Alpn(state.hello);
  if (e.remove_hybrid) state.RemoveGroup(lib::tls::group::kX25519MLKEM768);
  return {};
}

common::Result<void> UConn::BuildWebsocketHandshakeState() {
  // A trial run on a scratch state reports a layout that cannot be applied before the flag is set.
  // The second run tries the edit itself; the real hello is built later from the same shared
  // edits.
  lib::tls::ClientHelloState scratch;
  if (auto r = Prepare(*edits_, scratch); !r) return r;
  edits_->websocket = true;
  return Prepare(*edits_, scratch);
}

common::Result<void> UConn::BuildRemovedX25519MLKEM768HandshakeState() {
  lib::tls::ClientHelloState scratch;
  if (auto r = Prepare(*edits_, scratch); !r) return r;
  edits_->remove_hybrid = true;
  return Prepare(*edits_, scratch);
}

common::Result<std::shared_ptr<UConn>> UClient(common::net::ConnPtr inner, lib::tls::ClientConfig config,
                                               const HelloID& id) {
  auto layout = LayoutOf(id);
  if (!layout) return common::Fail(layout.error());
  auto conn = std::shared_ptr<UConn>(new UConn());
  conn->id_ = id;
  conn->edits_ = std::make_shared<UConn::Edits>();
  UConn::Edits& e = *conn->edits_;
  e.layout = std::move(*layout);
  e.server_name = config.server_name;
  e.alpn = config.alpn;
  // The caller's edit is moved out before edit_hello is overwritten below, and is called from the
  // new one.
  e.then = std::move(config.edit_hello);
  AlignConfig(e.layout, config);
  // Capturing the edits rather than the connection lets later Build calls take effect without the
  // callback keeping the UConn alive.
  config.edit_hello = [edits = conn->edits_](lib::tls::ClientHelloState& state) -> common::Result<void> {
    if (auto r = UConn::Prepare(*edits, state); !r) return r;
    if (edits->then) return edits->then(state);
    return {};
  };
  auto stream = lib::tls::Stream::Client(std::move(inner), std::move(config));
  if (!stream) return common::Fail(stream.error());
  conn->stream_ = std::move(*stream);
  return conn;
}

common::Result<std::shared_ptr<lib::tls::Stream>> Client(common::net::ConnPtr inner,
                                                         lib::tls::ClientConfig config) {
  return lib::tls::Stream::Client(std::move(inner), std::move(config));
}

ConnectionState GetTLSConnectionState(common::net::Conn* conn) {
  // A dynamic_cast of a null pointer gives null, so a null conn falls through to the empty state.
  if (auto* t = dynamic_cast<TlsConn*>(conn)) return t->State();
  if (auto* s = dynamic_cast<lib::tls::Stream*>(conn)) {
    const lib::tls::ConnectionInfo info = s->Info();
    ConnectionState st;
    st.version = info.version;
    // A version of zero is taken to mean that the handshake has not finished.
    st.handshake_complete = info.version != 0;
    st.negotiated_protocol = info.alpn;
    st.server_name = info.server_name;
    st.peer_certificates = info.peer_certificates;
    return st;
  }
  return {};
}

}  // namespace component::tls
