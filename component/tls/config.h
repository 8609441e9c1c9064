// The TLS settings record that client and server streams are built from, and what a completed
// handshake reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "component/tls/cert_pool.h"
#include "component/tls/certificate.h"

namespace component::tls {

inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

struct ConnectionState {
  uint16_t version = 0;
  bool handshake_complete = false;
  bool did_resume = false;
  std::string negotiated_protocol;
  std::string server_name;
  // DER certificates as the peer sent them, leaf first.
  std::vector<std::vector<uint8_t>> peer_certificates;
};

enum class ClientAuthType {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

struct ClientHelloInfo {
  std::string server_name;
};

// A server's ECH key: the published ECHConfig and its private key.
struct EncryptedClientHelloKey {
  std::vector<uint8_t> config;
  std::vector<uint8_t> private_key;
  bool send_as_retry = false;
};

class ClientSessionCache;

struct Config {
  // The clock of certificate validity checks; the local clock when empty.
  common::SystemClock time;
  // Roots for server certificates; the operating system's roots when null.
  CertPoolPtr root_cas;
  // SNI and the name checked in the server's certificate; an IP address is checked but not sent.
  std::string server_name;
  // ALPN, in preference order.
  std::vector<std::string> next_protos;
  // Skips the chain and name checks (verify_connection still runs).
  bool insecure_skip_verify = false;
  // Runs on every handshake after the certificate checks; its error fails the handshake.
  std::function<common::Result<void>(const ConnectionState&)> verify_connection;
  // Client: the certificate to present when the server asks for one.
  std::function<common::Result<Certificate>()> get_client_certificate;

  // Server: the certificate for a ClientHello; else the first of `certificates`.
  std::function<common::Result<Certificate>(const ClientHelloInfo&)> get_certificate;
  std::vector<Certificate> certificates;
  ClientAuthType client_auth = ClientAuthType::NoClientCert;
  CertPoolPtr client_cas;

  // 0 means the default: TLS 1.2 to TLS 1.3.
  uint16_t min_version = 0;
  uint16_t max_version = 0;

  // Bounds the handshake that a first read or write runs; zero leaves it unbounded. A handshake that
  // runs out of time closes the inner connection.
  std::chrono::milliseconds handshake_timeout{0};

  // Client: resumable sessions by server name.
  std::shared_ptr<ClientSessionCache> client_session_cache;

  // Client: the ECHConfigList to offer. Server: the ECH keys.
  std::vector<uint8_t> encrypted_client_hello_config_list;
  std::function<common::Result<std::vector<EncryptedClientHelloKey>>()> get_encrypted_client_hello_keys;
};

using ConfigPtr = std::shared_ptr<Config>;

}  // namespace component::tls
