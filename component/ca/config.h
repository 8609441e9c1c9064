// The process-wide pool of trusted roots and the completion of TLS client settings: the NTP-corrected
// clock, the roots, a certificate pin in place of ordinary verification, and a client certificate.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "component/tls/cert_pool.h"
#include "component/tls/certificate.h"
#include "component/tls/config.h"

namespace component::ca {

using tls::CertPool;
using tls::CertPoolPtr;

// Read once from the environment at first use.
bool DisableEmbedCA();
bool DisableSystemCA();

// The pool later AddCertificate calls extend; built on first use, which reads the system's roots
// unless an earlier use has: a program calls it at start, off its event loops.
CertPoolPtr GetCertPool();
common::Result<void> AddCertificate(std::string_view certificate);
// Installs a freshly built pool, dropping every added certificate.
void ResetCertificate();

struct CertificateFailure {
  size_t index;  // into the list given
  common::Error error;
};
// Builds a fresh pool with `certificates` added and installs it in one step, so no verification sees
// the pool without them. The system's roots come from the copy read once per process (GetCertPool at
// start reads it). The ones that failed to add.
std::vector<CertificateFailure> ReplaceCertificates(const std::vector<std::string>& certificates);

// The pool of the built-in bundle; null while the bundle is empty.
CertPoolPtr ZeroTrustPool();

struct Option {
  tls::ConfigPtr TLSConfig = nullptr;  // null: a new record
  std::string Fingerprint = {};
  bool ZeroTrust = false;
  std::string Certificate = {};
  std::string PrivateKey = {};
};

common::Result<tls::ConfigPtr> GetTLSConfig(const Option& opt);

// Checks the peer chain (leaf first) against a pin; installed as the connection check.
using Verifier = std::function<common::Result<void>(const std::vector<std::vector<uint8_t>>& chain,
                                                    const std::string& server_name)>;

common::Result<Verifier> NewFingerprintVerifier(std::string_view fingerprint, common::SystemClock clock);

using tls::CalculateFingerprint;

}  // namespace component::ca
