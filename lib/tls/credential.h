// Certificates and signatures: a credential (chain and private key) that a server or a client
// presents, the CertificateVerify and ServerKeyExchange signatures made and checked with EVP
// (RSA-PSS, RSA PKCS#1 for TLS 1.2, ECDSA, Ed25519).
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace lib::tls {

struct Credential {
  std::vector<std::vector<uint8_t>> chain;  // DER, leaf first
  std::shared_ptr<EVP_PKEY> key;

  // The certificate chain and key as OpenSSL objects (references are taken) or DER.
  static common::Result<Credential> FromOpenSsl(X509* leaf, std::span<X509* const> intermediates,
                                                EVP_PKEY* key);
  static common::Result<Credential> FromDer(std::vector<std::vector<uint8_t>> chain,
                                            std::span<const uint8_t> key_der);
  // PEM texts: one or more certificates and one private key.
  static common::Result<Credential> FromPem(std::string_view chain_pem, std::string_view key_pem);
};

// The content a TLS 1.3 CertificateVerify signs (RFC 8446 4.4.3).
std::vector<uint8_t> CertificateVerifyInput(bool server, std::span<const uint8_t> transcript_hash);

// The scheme to sign with: the first of `peer` (in its order) that suits the key; for TLS 1.3
// PKCS#1 is not allowed.
std::optional<uint16_t> PickSignatureScheme(EVP_PKEY* key, std::span<const uint16_t> peer, bool tls13);
common::Result<std::vector<uint8_t>> Sign(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> message);
// Checks a signature by the leaf certificate's key; the scheme must suit the key (and, for TLS 1.3,
// not be PKCS#1).
common::Result<void> VerifySignature(uint16_t scheme, std::span<const uint8_t> leaf_der,
                                     std::span<const uint8_t> message, std::span<const uint8_t> signature,
                                     bool tls13);

// The schemes the engine offers and accepts, in order of preference.
std::span<const uint16_t> DefaultSignatureSchemes();

}  // namespace lib::tls
