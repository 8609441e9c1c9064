/*
 * Builds an immutable bundle of leaf, intermediates and private key that copies of a Certificate
 * share. LoadFiles reads two files and passes their text to FromPEM, which refuses to create a
 * bundle unless the key fits the leaf. The accessors lend raw OpenSSL pointers out of the bundle,
 * and CalculateFingerprint works separately on any bytes.
 */
#include "component/tls/certificate.h"

#include <openssl/sha.h>

#include <iterator>

#include "component/fswatch/watched.h"
#include "component/tls/openssl_util.h"

namespace component::tls {

struct Certificate::Impl {
  ossl::X509Ptr leaf;
  ossl::X509StackPtr chain{sk_X509_new_null()};
  ossl::PKeyPtr key;
};

common::Result<Certificate> Certificate::FromPEM(std::string_view cert_pem, std::string_view key_pem) {
  auto certs = ossl::ParsePemCertificates(cert_pem);
  if (certs.empty()) return common::Fail("tls: failed to find any PEM data in certificate input");
  ossl::BioPtr bio = ossl::MemBio(key_pem);
  ossl::PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // Any failure to read the key ends here with the same message, including PEM text that is
  // present but cannot be parsed.
  if (!key) {
    ERR_clear_error();
    return common::Fail("tls: failed to find any PEM data in key input");
  }
  // Compares the public key in the first certificate with the given key, so a chain file that does
  // not start with the leaf fails here.
  if (X509_check_private_key(certs[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return common::Fail("tls: private key does not match public key");
  }
  auto impl = std::make_shared<Impl>();
  impl->leaf = std::move(certs[0]);
  // release() gives the stack the reference the smart pointer held; keeping both would free the
  // certificate twice.
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(impl->chain.get(), certs[i].release());
  impl->key = std::move(key);
  return Certificate(std::move(impl));
}

common::Result<Certificate> Certificate::LoadFiles(const std::string& cert_path,
                                                   const std::string& key_path) {
  auto cert = fswatch::ReadFile(cert_path);
  if (!cert) return common::Fail(cert.error());
  auto key = fswatch::ReadFile(key_path);
  if (!key) return common::Fail(key.error());
  return FromPEM(*cert, *key);
}

std::vector<std::vector<uint8_t>> Certificate::ChainDER() const {
  std::vector<std::vector<uint8_t>> out;
  out.push_back(ossl::DerOf(impl_->leaf.get()));
  for (int i = 0; i < sk_X509_num(impl_->chain.get()); ++i) {
    out.push_back(ossl::DerOf(sk_X509_value(impl_->chain.get(), i)));
  }
  return out;
}

// These pointers are borrowed: they stay valid only while some Certificate still shares this Impl.
x509_st* Certificate::Leaf() const { return impl_->leaf.get(); }
stack_st_X509* Certificate::Intermediates() const { return impl_->chain.get(); }
evp_pkey_st* Certificate::PrivateKey() const { return impl_->key.get(); }

std::string CalculateFingerprint(std::span<const uint8_t> der) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  // Two digits with a leading zero keep the length fixed: byte 0x0a becomes "0a".
  for (uint8_t b : digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

}  // namespace component::tls
