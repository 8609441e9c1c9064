// Feeds arbitrary bytes, as records from the peer, to a server session and to a client session that
// has sent its hello. Nothing may crash, and a failed session must stay failed.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lib/tls/session.h"

namespace {

// A P-256 key and a self-signed certificate, made once: enough for a server to answer.
std::shared_ptr<const lib::tls::Credential> Cert() {
  static const auto cred = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    auto c = lib::tls::Credential::FromOpenSsl(x, {}, key);
    X509_free(x);
    EVP_PKEY_free(key);
    if (!c) std::abort();
    return std::make_shared<const lib::tls::Credential>(std::move(*c));
  }();
  return cred;
}

void Check(lib::tls::Session& s, const uint8_t* data, size_t size) {
  // Byte by byte for short inputs, so records split anywhere are covered too.
  if (size < 64) {
    for (size_t i = 0; i < size; ++i) {
      s.Feed({data + i, 1});
      if (!s.Advance()) {
        if (s.Advance()) std::abort();
        return;
      }
    }
    return;
  }
  s.Feed({data, size});
  if (!s.Advance() && s.Advance()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lib::tls::ClientConfig cc;
  cc.server_name = "example.com";
  cc.verify_certificate = [](std::span<const std::vector<uint8_t>>,
                             std::string_view) -> common::Result<void> { return {}; };
  auto client = lib::tls::Session::NewClient(cc);
  if (!client || !(*client)->Start()) std::abort();
  Check(**client, data, size);

  lib::tls::ServerConfig sc;
  sc.certificate = Cert();
  auto server = lib::tls::Session::NewServer(sc);
  if (!server) std::abort();
  Check(**server, data, size);
  return 0;
}
