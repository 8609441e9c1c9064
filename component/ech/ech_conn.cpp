/*
 * Turns the component's TLS settings into the engine's client and server configurations and builds
 * streams from them. ClientConn and ServerConn copy what they need out of the settings into
 * callbacks, so the streams do not refer back to the settings object. Both sides check peer chains
 * through VerifyChain and hand over their own certificate through ToCredential. A client stream is
 * returned before its handshake, which the caller runs; a server connection runs it inside its
 * reads and writes through BoundedServer.
 */
#include "component/ech/ech_conn.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>

#include "common/context.h"

namespace component::ech {

using common::Fail;
using common::Result;

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves the pointer it is given, so it gets a local copy of the address. Bytes that do
// not parse give an empty result, which callers must test.
X509Ptr FromDer(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Checks a DER chain against the pool (the system roots when null) for `name` (none: chain only).
Result<void> VerifyChain(std::span<const std::vector<uint8_t>> chain, std::string_view name,
                         const tls::CertPoolPtr& pool, const common::SystemClock& clock) {
  if (chain.empty()) return Fail("tls: no certificate from the peer");
  X509Ptr leaf = FromDer(chain[0]);
  if (!leaf) return Fail("tls: failed to parse certificate from server");
  // Owns the intermediates, because sk_X509_push takes no reference and sk_X509_free releases the
  // stack alone. They must live until X509_verify_cert has returned.
  std::vector<X509Ptr> rest;
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) {
    X509Ptr c = FromDer(chain[i]);
    if (!c) {
      sk_X509_free(untrusted);
      return Fail("tls: failed to parse certificate from server");
    }
    sk_X509_push(untrusted, c.get());
    rest.push_back(std::move(c));
  }
  // The pool's store is borrowed and must not be freed here. `own` is set only for the store made
  // from the system's default paths, and it alone is released below.
  X509_STORE* store = pool ? pool->Store() : nullptr;
  X509_STORE* own = nullptr;
  if (!store) {
    own = X509_STORE_new();
    X509_STORE_set_default_paths(own);
    store = own;
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // A clock in the settings replaces the system time when validity dates are checked.
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  const std::string host(name);
  uint8_t ip[16];
  if (!host.empty()) {
    if (inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  const int ok = X509_verify_cert(ctx);
  const int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  if (own) X509_STORE_free(own);
  // OpenSSL's error queue belongs to the thread, so entries left here could be taken for the
  // failure of a later, unrelated call.
  ERR_clear_error();
  if (ok != 1)
    return Fail(common::Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(err)));
  return {};
}

Result<std::shared_ptr<const lib::tls::Credential>> ToCredential(const tls::Certificate& cert) {
  std::vector<X509*> intermediates;
  stack_st_X509* st = cert.Intermediates();
  // The pointers stay owned by `cert`, which must outlive the FromOpenSsl call. A null stack has
  // no positive count, so the loop is skipped.
  for (int i = 0; i < sk_X509_num(st); ++i) intermediates.push_back(sk_X509_value(st, i));
  auto cred = lib::tls::Credential::FromOpenSsl(cert.Leaf(), intermediates, cert.PrivateKey());
  if (!cred) return Fail(cred.error());
  return std::make_shared<const lib::tls::Credential>(std::move(*cred));
}

// Asks the settings' callback anew at each call, so keys replaced by a file reload are picked up
// without rebuilding the configuration.
std::function<Result<std::vector<lib::tls::EchServerKey>>()> ServerKeys(const tls::Config& settings) {
  return [get = settings.get_encrypted_client_hello_keys]() -> Result<std::vector<lib::tls::EchServerKey>> {
    auto keys = get();
    if (!keys) return Fail(keys.error());
    std::vector<lib::tls::EchServerKey> out;
    for (const auto& k : *keys) out.push_back({k.config, k.private_key});
    return out;
  };
}

// Runs the stream's handshake, bounded, before the first read or write.
class BoundedServer final : public common::net::Conn {
 public:
  BoundedServer(std::shared_ptr<lib::tls::Stream> s, std::chrono::milliseconds limit)
      : s_(std::move(s)), limit_(limit) {}

  common::net::Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // Each read and write awaits the handshake first and returns its error in place of data, so
    // the stream's Handshake has to cope with repeated calls.
    auto h = co_await Handshake();
    if (!h) co_return Fail(h.error());
    co_return co_await s_->Read(buf);
  }
  common::net::Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto h = co_await Handshake();
    if (!h) co_return Fail(h.error());
    co_return co_await s_->Write(buf);
  }
  Result<void> Close() override { return s_->Close(); }
  common::net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return s_->SetDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override { return s_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(common::net::Deadline t) override { return s_->SetWriteDeadline(t); }
  common::net::Task<Result<void>> CloseWrite() override { return s_->CloseWrite(); }
  common::net::Conn* Upstream() override { return s_.get(); }

 private:
  common::net::Task<Result<void>> Handshake() {
    common::Context background = common::Context::Background();
    // A limit of zero means no bound.
    if (limit_.count() == 0) co_return co_await s_->Handshake(background);
    auto [ctx, cancel] = common::Context::WithTimeout(background, limit_);
    auto r = co_await s_->Handshake(ctx);
    cancel();
    co_return r;
  }

  std::shared_ptr<lib::tls::Stream> s_;
  std::chrono::milliseconds limit_;
};

}  // namespace

Result<std::shared_ptr<lib::tls::Stream>> ClientConn(common::net::ConnPtr inner,
                                                     const tls::Config& settings) {
  if (settings.encrypted_client_hello_config_list.empty()) return Fail("tls: no ECH config list");
  if (settings.server_name.empty() && !settings.insecure_skip_verify) {
    return Fail("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  lib::tls::ClientConfig cc;
  cc.server_name = settings.server_name;
  cc.alpn = settings.next_protos;
  // ECH exists only in TLS 1.3, which is why the connection state below can name that version
  // outright.
  cc.allow_tls12 = false;
  cc.ech_config_list = settings.encrypted_client_hello_config_list;
  cc.verify_certificate = [pool = settings.root_cas, clock = settings.time,
                           skip = settings.insecure_skip_verify,
                           check = settings.verify_connection](std::span<const std::vector<uint8_t>> chain,
                                                               std::string_view name) -> Result<void> {
    // Skipping verification leaves out only the chain and name check; verify_connection still runs
    // and can refuse the peer.
    if (!skip) {
      if (auto r = VerifyChain(chain, name, pool, clock); !r) return r;
    }
    if (check) {
      tls::ConnectionState st;
      st.version = tls::VersionTLS13;
      st.server_name = std::string(name);
      st.peer_certificates.assign(chain.begin(), chain.end());
      return check(st);
    }
    return {};
  };
  if (settings.get_client_certificate) {
    // The certificate is fetched once, now, not when the server asks for one, so an error from the
    // callback fails the construction.
    auto cert = settings.get_client_certificate();
    if (!cert) return Fail(cert.error());
    auto cred = ToCredential(*cert);
    if (!cred) return Fail(cred.error());
    cc.certificate = std::move(*cred);
  }
  return lib::tls::Stream::Client(std::move(inner), std::move(cc));
}

Result<common::net::ConnPtr> ServerConn(common::net::ConnPtr inner, const tls::Config& settings) {
  if (!settings.get_encrypted_client_hello_keys) return Fail("tls: no ECH keys");
  std::optional<tls::Certificate> cert;
  if (settings.get_certificate) {
    // The callback wins over the fixed list. No hello has been read yet, so it gets an empty
    // ClientHelloInfo.
    auto c = settings.get_certificate(tls::ClientHelloInfo{});
    if (!c) return Fail(c.error());
    cert = *c;
  } else if (!settings.certificates.empty()) {
    cert = settings.certificates.front();
  } else {
    return Fail("tls: no certificates configured");
  }
  auto cred = ToCredential(*cert);
  if (!cred) return Fail(cred.error());
  lib::tls::ServerConfig sc;
  sc.certificate = std::move(*cred);
  sc.ech_keys = ServerKeys(settings);
  if (!settings.next_protos.empty()) {
    sc.select_alpn =
        [protos = settings.next_protos](std::span<const std::string> offered) -> std::optional<std::string> {
      // The server's order decides: with protos {"h2", "http/1.1"} and an offer of {"http/1.1",
      // "h2"} the answer is "h2".
      for (const auto& p : protos) {
        if (std::find(offered.begin(), offered.end(), p) != offered.end()) return p;
      }
      return std::nullopt;
    };
  }
  using tls::ClientAuthType;
  const ClientAuthType auth = settings.client_auth;
  if (auth != ClientAuthType::NoClientCert) {
    sc.request_client_certificate = true;
    // Requiring and verifying are separate: RequireAnyClientCert sets only the first,
    // VerifyClientCertIfGiven only the second, and RequireAndVerifyClientCert both.
    sc.require_client_certificate =
        auth == ClientAuthType::RequireAnyClientCert || auth == ClientAuthType::RequireAndVerifyClientCert;
    const bool verify =
        auth == ClientAuthType::VerifyClientCertIfGiven || auth == ClientAuthType::RequireAndVerifyClientCert;
    sc.verify_client_certificate =
        [verify, pool = settings.client_cas, clock = settings.time, check = settings.verify_connection](
            std::span<const std::vector<uint8_t>> chain, std::string_view) -> Result<void> {
      if (verify) {
        // The empty name limits the check to the chain, as there is no host to match. Without
        // client_cas it falls back to the system roots.
        if (auto r = VerifyChain(chain, {}, pool, clock); !r) return r;
      }
      if (check) {
        tls::ConnectionState st;
        st.version = tls::VersionTLS13;
        st.peer_certificates.assign(chain.begin(), chain.end());
        return check(st);
      }
      return {};
    };
  }
  auto s = lib::tls::Stream::Server(std::move(inner), std::move(sc));
  if (!s) return Fail(s.error());
  return common::net::ConnPtr(std::make_shared<BoundedServer>(std::move(*s), settings.handshake_timeout));
}

}  // namespace component::ech
