// The TLS client block of TLS-borne outbound streams and the wrapper that turns a dialled connection
// into a finished TLS client connection: REALITY, a browser-fingerprinted client or the plain client,
// with certificate pinning, a client certificate and ECH.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/ech/ech.h"
#include "component/tls/config.h"
#include "component/tls/reality_opts.h"

namespace transport::vmess {

// Shared read-only by every dial of one outbound; each call builds fresh settings from it.
struct TLSConfig {
  std::string Host;  // SNI and the name checked in the certificate
  bool SkipCertVerify = false;
  std::string FingerPrint;  // SHA-256 pin of a certificate of the chain; empty: none
  std::string Certificate;  // client certificate, PEM text or a path; empty: none
  std::string PrivateKey;
  std::string ClientFingerprint;        // empty: the process-wide setting; "none", "random" or a name
  std::vector<std::string> NextProtos;  // ALPN exactly as given; empty offers none
  component::ech::ConfigPtr ECH;
  component::tls::RealityConfigPtr Reality;

  // Plain client settings: the name, skip-verify and ALPN, completed with the corrected clock, the
  // roots, the pin check and the client certificate.
  common::Result<component::tls::ConfigPtr> ToStdConfig() const;
};

// REALITY asked for without a usable client fingerprint.
extern const common::Error ErrRealityNeedsFingerprint;

// Runs the client handshake over `conn`, bounded by `ctx`, and returns the TLS connection (a
// component::tls::TlsConn or a lib::tls::Stream). The caller keeps `conn`: on failure nothing is
// closed, and a `ctx` that ends during the handshake ends it with the context's error while `conn`
// stays open (its deadlines are cleared).
common::net::Task<common::Result<common::net::ConnPtr>> StreamTLSConn(common::Context ctx,
                                                                      common::net::ConnPtr conn,
                                                                      const TLSConfig& config);

}  // namespace transport::vmess
