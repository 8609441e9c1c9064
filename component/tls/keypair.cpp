#include "component/tls/keypair.h"

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <chrono>
#include <optional>

#include "component/fswatch/watched.h"
#include "component/tls/openssl_util.h"
#include "constant/path.h"

namespace component::tls {

using common::Fail;
using common::Result;

namespace {

ossl::PKeyPtr GenerateKey(std::string_view key_type) {
  if (key_type == "ed25519") return ossl::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (key_type == "p256") return ossl::PKeyPtr(EVP_EC_gen("P-256"));
  if (key_type == "p384") return ossl::PKeyPtr(EVP_EC_gen("P-384"));
  return ossl::PKeyPtr(EVP_RSA_gen(2048));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

common::Error CertificateParseError(std::string_view format_error, std::string_view path_error) {
  return common::Errorf("parse certificate failed, maybe format error:{}, or path error: {}", format_error,
                        path_error);
}

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key,
                                          ReloadObserver on_reload) {
  if (certificate.empty() && private_key.empty()) {
    auto pair = NewRandomTLSKeyPair("rsa");
    if (!pair) return Fail(pair.error());
    return NewTLSKeyPairLoader(pair->certificate, pair->private_key);
  }
  auto parsed = Certificate::FromPEM(certificate, private_key);
  if (parsed) {
    return KeyPairLoader([pair = std::move(*parsed)]() -> Result<Certificate> { return pair; });
  }

  constant::PathRecord& paths = constant::Path();
  std::string cert_path = paths.Resolve(certificate);
  std::string key_path = paths.Resolve(private_key);
  std::optional<common::Error> path_err;
  if (!paths.IsSafePath(cert_path)) {
    path_err = paths.ErrNotSafePath(cert_path);
  } else if (!paths.IsSafePath(key_path)) {
    // The key text may be key material that failed to parse: keep it out of the message.
    path_err = paths.ErrNotSafePath(fswatch::DisplayPath(key_path));
  }
  std::optional<Certificate> loaded;
  if (!path_err) {
    auto pair = Certificate::LoadFiles(cert_path, key_path);
    if (pair) {
      loaded = std::move(*pair);
    } else {
      path_err = pair.error();
    }
  }
  if (path_err) return Fail(CertificateParseError(parsed.error().Text(), path_err->Text()));

  auto holder = fswatch::WatchedValue<Certificate>::Start(
      {cert_path, key_path}, std::move(*loaded),
      [cert_path, key_path] { return Certificate::LoadFiles(cert_path, key_path); }, std::move(on_reload));
  return KeyPairLoader([holder]() -> Result<Certificate> { return holder->Get(); });
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type) {
  ossl::PKeyPtr key = GenerateKey(key_type);
  if (!key) return Fail(ossl::Failure("generate key"));

  std::unique_ptr<X509, ossl::Deleter<X509_free>> cert(X509_new());
  if (!cert) return Fail(ossl::Failure("x509: create certificate"));
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  constexpr long kYear = 365L * 24 * 3600;
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, 0, -kYear) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, 0, kYear) == nullptr) {
    return Fail(ossl::Failure("x509: validity"));
  }
  X509_set_pubkey(cert.get(), key.get());
  // Ed25519 signs the message itself; the others use the usual digest for their size.
  const EVP_MD* md = nullptr;
  if (key_type == "p384") {
    md = EVP_sha384();
  } else if (key_type != "ed25519") {
    md = EVP_sha256();
  }
  if (X509_sign(cert.get(), key.get(), md) == 0) return Fail(ossl::Failure("x509: sign certificate"));

  ossl::BioPtr cert_bio(BIO_new(BIO_s_mem()));
  ossl::BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return Fail(ossl::Failure("x509: encode certificate"));
  }
  if (PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(ossl::Failure("x509: marshal PKCS#8 private key"));
  }
  RandomKeyPair out;
  out.certificate = BioText(cert_bio.get());
  out.private_key = BioText(key_bio.get());
  out.fingerprint = CalculateFingerprint(ossl::DerOf(cert.get()));
  return out;
}

Result<CertPoolPtr> LoadCertificates(std::string_view text) {
  auto pool = std::make_shared<CertPool>();
  if (pool->AppendCertsFromPEM(text) > 0) return pool;
  constant::PathRecord& paths = constant::Path();
  std::string path = paths.Resolve(text);
  std::string path_err;
  if (!paths.IsSafePath(path)) {
    path_err = paths.ErrNotSafePath(path).Text();
  } else {
    auto content = fswatch::ReadFile(path);
    if (content) {
      pool->AppendCertsFromPEM(*content);
      // A readable file without certificates gives an empty pool: every client certificate is refused.
      return pool;
    }
    path_err = content.error().Text();
  }
  return Fail(CertificateParseError(fmt::format("invalid certificate: {}", text), path_err));
}

}  // namespace component::tls
