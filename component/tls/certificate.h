// A certificate chain with its private key, as a TLS endpoint presents it. A cheap shared handle.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct x509_st;
struct evp_pkey_st;
struct stack_st_X509;

namespace component::tls {

class Certificate {
 public:
  // Parses a PEM certificate chain (leaf first) and a PEM private key that must belong to the leaf.
  static common::Result<Certificate> FromPEM(std::string_view cert_pem, std::string_view key_pem);
  // The same from two files.
  static common::Result<Certificate> LoadFiles(const std::string& cert_path, const std::string& key_path);

  // DER encodings of the chain, leaf first.
  std::vector<std::vector<uint8_t>> ChainDER() const;

  x509_st* Leaf() const;
  stack_st_X509* Intermediates() const;  // may be empty, never null
  evp_pkey_st* PrivateKey() const;

  bool operator==(const Certificate& o) const { return impl_ == o.impl_; }

 private:
  struct Impl;
  explicit Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits: the fingerprint of a DER certificate.
std::string CalculateFingerprint(std::span<const uint8_t> der);

}  // namespace component::tls
