// The ShadowTLS client: a real TLS handshake with the cover server, relayed by the ShadowTLS server,
// after which the connection carries the caller's data (raw in version 1, in records in 2 and 3).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"

namespace transport::shadowtls {

// "shadow-tls: the handshake was answered by a server that is not ShadowTLS".
extern const common::Error ErrHijacked;

// Writes the session id into an encoded ClientHello message whose session id has 32 bytes.
using SessionIDGenerator = std::function<void(std::span<uint8_t> hello_message)>;
// Runs the TLS handshake over the given connection; the generator's session id must be the one
// sent. Returns the TLS connection, used further only when the server turns out not to be genuine.
using HandshakeFunc = std::function<common::net::Task<common::Result<common::net::ConnPtr>>(
    common::Context, common::net::ConnPtr, SessionIDGenerator)>;

struct ClientConfig {
  int version = 3;
  std::string password;
  std::string host;  // the cover server's name, for the request sent to an impostor
  HandshakeFunc handshake;
};

// Runs the ShadowTLS client over `conn`, which it then owns.
common::net::Task<common::Result<common::net::ConnPtr>> ClientHandshake(common::Context ctx,
                                                                        common::net::ConnPtr conn,
                                                                        const ClientConfig& config);

struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;  // certificate pin
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN;
};

// The ShadowTLS client connection over `conn` after its handshake.
common::net::Task<common::Result<common::net::ConnPtr>> NewShadowTLS(common::Context ctx,
                                                                     common::net::ConnPtr conn,
                                                                     const ShadowTLSOption& option);

}  // namespace transport::shadowtls
