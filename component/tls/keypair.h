// Key pairs from configuration (PEM text or file paths, files watched and reloaded), random
// self-signed pairs, and CA sets for checking client certificates.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "component/tls/cert_pool.h"
#include "component/tls/certificate.h"

namespace component::tls {

// Always yields the current pair; never fails once made.
using KeyPairLoader = std::function<common::Result<Certificate>()>;

// Told after each reload attempt of a file-backed loader whether it replaced the pair.
using ReloadObserver = std::function<void(bool replaced)>;

// Both texts empty: a fresh RSA self-signed pair. PEM texts: a fixed pair. Otherwise both are paths
// under the safe-path rule; the files are watched and a failed reload keeps the previous pair.
common::Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key,
                                                  ReloadObserver on_reload = {});

struct RandomKeyPair {
  std::string certificate;  // one "CERTIFICATE" PEM block
  std::string private_key;  // one PKCS#8 "PRIVATE KEY" PEM block
  std::string fingerprint;  // SHA-256 of the DER certificate in hex
};

// Key types "rsa" (also any unknown type: RSA 2048), "ed25519", "p256", "p384". Serial 1, empty
// subject, valid from a year ago to a year ahead by the local clock.
common::Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type);

// CA certificates from PEM text or from a file (read once, not watched).
common::Result<CertPoolPtr> LoadCertificates(std::string_view text);

// "parse certificate failed, maybe format error:%s, or path error: %s"
common::Error CertificateParseError(std::string_view format_error, std::string_view path_error);

}  // namespace component::tls
