// A set of trusted certificates. Safe to extend while handshakes verify against it: additions go
// into the same store under its own lock, so settings holding the pool see every later addition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

struct x509_store_st;

namespace component::tls {

class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every PEM certificate of `text`; the number added.
  size_t AppendCertsFromPEM(std::string_view text);
  // Adds one DER certificate; false when the bytes are not exactly one certificate.
  bool AddDER(std::span<const uint8_t> der);
  // Adds every certificate `other` holds, sharing the parsed certificates; the number added.
  size_t AppendPool(const CertPool& other);

  // The number of distinct certificates held.
  size_t Size() const;
  // The DER encodings of the certificates held, in the order added.
  std::vector<std::vector<uint8_t>> Certificates() const;

  // The store that verification uses (owned by the pool; take a reference to keep it).
  x509_store_st* Store() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using CertPoolPtr = std::shared_ptr<CertPool>;

}  // namespace component::tls
