// Test helpers for lib/tls: certificates made on the spot, a pump between two sessions, and a TCP
// connect. Header-only, for *_test.cpp files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <memory>
#include <string>

#include "common/net/tcp_conn.h"
#include "lib/tls/credential.h"
#include "lib/tls/session.h"

namespace lib::tls::testutil {

// The PEM texts and the credential come from the same certificate and key, so a test may use
// either form.
struct TestCert {
  std::string cert_pem, key_pem;
  std::shared_ptr<const Credential> credential;
};

// A self-signed certificate for "localhost" and 127.0.0.1 with a key of the given kind:
// "ec256", "ec384", "rsa" or "ed25519".
inline TestCert MakeCert(const std::string& kind = "ec256", const std::string& cn = "localhost") {
  EVP_PKEY* key = nullptr;
  if (kind == "ec256") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (kind == "ec384") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  // The size argument goes through C varargs and is read as size_t, so a plain int literal would
  // have the wrong type.
  if (kind == "rsa") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  if (kind == "ed25519") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago, which tolerates small clock differences, until 30 days (2592000
  // seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  // `name` points into `x`: it is edited in place and must not be freed. Using it as issuer too
  // makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Names `x` as both issuer and subject for the extension code. The alternative names are fixed,
  // so another `cn` does not change them.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* e =
          X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
    X509_add_ext(x, e, -1);
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_EXTENSION_free(e);
  }
  // Signing comes last because the signature covers all fields set above. Ed25519 does its own
  // hashing and requires a null digest.
  X509_sign(x, key, kind == "ed25519" ? nullptr : EVP_sha256());
  TestCert out;
  // The data pointer belongs to the BIO, so the text is copied before BIO_free.
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  out.cert_pem = pem([x](BIO* b) { PEM_write_bio_X509(b, x); });
  out.key_pem =
      pem([key](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  auto cred = Credential::FromOpenSsl(x, {}, key);
  out.credential = std::make_shared<const Credential>(std::move(*cred));
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

inline void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

// Accepts any non-empty chain, remembering the last one seen.
struct RecordingVerifier {
  // Shared with the functions made by Fn, which may outlive this object; a test can still read the
  // chain here.
  std::shared_ptr<std::vector<std::vector<uint8_t>>> seen =
      std::make_shared<std::vector<std::vector<uint8_t>>>();
  VerifyCertificate Fn() const {
    auto s = seen;
    return [s](std::span<const std::vector<uint8_t>> chain, std::string_view) -> common::Result<void> {
      // Recorded before the check, so an empty chain replaces an earlier one even though it is
      // refused.
      s->assign(chain.begin(), chain.end());
      if (chain.empty()) return common::Fail("no certificate");
      return {};
    };
  }
};

// The temporary verifier dies at once; the returned function keeps the list alive.
inline VerifyCertificate AcceptAny() { return RecordingVerifier{}.Fn(); }

// Moves bytes between two sessions until neither has output left; false on a failure of either.
inline common::Result<void> Pump(Session& a, Session& b) {
  // Both outputs are taken before either side is fed, so replies wait for the next round. The
  // limit of 64 turns an endless exchange into an error. Success means that both sides fell
  // silent, not that a handshake is done.
  for (int i = 0; i < 64; ++i) {
    auto oa = a.TakeOutput();
    auto ob = b.TakeOutput();
    if (oa.empty() && ob.empty()) return {};
    if (!oa.empty()) {
      b.Feed(oa);
      if (auto r = b.Advance(); !r) return r;
    }
    if (!ob.empty()) {
      a.Feed(ob);
      if (auto r = a.Advance(); !r) return r;
    }
  }
  return common::Fail("pump: no end");
}

inline boost::asio::awaitable<common::Result<common::net::ConnPtr>> Dial(uint16_t port) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), port);
  // redirect_error puts a failure into `ec` instead of throwing, so it can be returned as a
  // Result.
  co_await sock.async_connect(ep, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return common::Fail(ec.message());
  common::net::ConnPtr c = common::net::TcpConn::New(std::move(sock));
  co_return c;
}

}  // namespace lib::tls::testutil
