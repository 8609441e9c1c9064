/*
 * Keeps each certificate twice: in an OpenSSL store that verification reads and in a list that can
 * be counted, compared and exported. Every addition, from PEM, DER or another pool, goes through
 * Impl::Add, which keeps the two in step under one mutex.
 */
#include "component/tls/cert_pool.h"

#include <mutex>

#include "component/tls/openssl_util.h"

namespace component::tls {

struct CertPool::Impl {
  ossl::StorePtr store{X509_STORE_new()};
  mutable std::mutex mu;  // guards `certs` (the store locks itself)
  std::vector<ossl::X509Ptr> certs;

  bool Add(ossl::X509Ptr cert) {
    std::lock_guard lock(mu);
    for (const auto& c : certs) {
      // A duplicate counts as success without being stored again, so the append totals can exceed
      // the growth in Size().
      if (X509_cmp(c.get(), cert.get()) == 0) return true;
    }
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      // OpenSSL's error queue is per thread; a leftover entry could be mistaken for the failure of
      // a later call.
      ERR_clear_error();
      return false;
    }
    certs.push_back(std::move(cert));
    return true;
  }
};

CertPool::CertPool() : impl_(std::make_unique<Impl>()) {}
CertPool::~CertPool() = default;

size_t CertPool::AppendCertsFromPEM(std::string_view text) {
  size_t added = 0;
  for (auto& cert : ossl::ParsePemCertificates(text)) {
    if (impl_->Add(std::move(cert))) ++added;
  }
  return added;
}

bool CertPool::AddDER(std::span<const uint8_t> der) {
  ossl::X509Ptr cert = ossl::ParseDerCertificate(der);
  return cert && impl_->Add(std::move(cert));
}

size_t CertPool::AppendPool(const CertPool& other) {
  std::vector<ossl::X509Ptr> certs;
  {
    // References are collected under the other pool's lock, which is released before Add takes
    // this pool's. Holding both would deadlock when a pool is appended to itself.
    std::lock_guard lock(other.impl_->mu);
    certs.reserve(other.impl_->certs.size());
    for (const auto& c : other.impl_->certs) certs.push_back(ossl::UpRef(c.get()));
  }
  size_t added = 0;
  for (auto& cert : certs) {
    if (impl_->Add(std::move(cert))) ++added;
  }
  return added;
}

size_t CertPool::Size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->certs.size();
}

std::vector<std::vector<uint8_t>> CertPool::Certificates() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::vector<uint8_t>> out;
  out.reserve(impl_->certs.size());
  for (const auto& c : impl_->certs) out.push_back(ossl::DerOf(c.get()));
  return out;
}

x509_store_st* CertPool::Store() const { return impl_->store.get(); }

}  // namespace component::tls
