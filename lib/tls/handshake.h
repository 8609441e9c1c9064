// The sans-I/O handshake core: handshake bytes in, handshake bytes and traffic secrets out, for the
// record layer of a TLS stream or for QUIC, which carries the same messages in its own packets.
//
// The caller feeds every handshake byte it receives with Receive (at the encryption level it came
// in under), then drains Poll: bytes to send at a level, secrets to install for reading or writing,
// a ChangeCipherSpec to send (TLS 1.2 only), and the end of the handshake. A failure carries the
// alert to send as an Alert detail (As<Alert>()).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "lib/tls/consts.h"
#include "lib/tls/credential.h"
#include "lib/tls/ech.h"
#include "lib/tls/key_share.h"
#include "lib/tls/messages.h"

namespace lib::tls {

enum class Level : uint8_t { kInitial = 0, kEarly = 1, kHandshake = 2, kApplication = 3 };

struct TrafficSecret {
  Level level = Level::kInitial;
  uint16_t suite = 0;
  uint16_t version = kVersionTls13;
  std::vector<uint8_t> secret;  // TLS 1.3
  std::vector<uint8_t> key;     // TLS 1.2: the key block's key and IV
  std::vector<uint8_t> iv;
};

struct Output {
  enum class Kind { kData, kReadSecret, kWriteSecret, kChangeCipherSpec, kDone };
  Kind kind = Kind::kData;
  Level level = Level::kInitial;
  std::vector<uint8_t> data;
  TrafficSecret secret;
};

// What the handshake settled; filled as it goes.
struct ConnectionInfo {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;  // of the key exchange
  uint16_t peer_signature_scheme = 0;
  uint16_t certificate_compression = 0;  // the algorithm the peer's certificate came in, 0 for none
  bool hello_retry = false;
  bool resumed = false;       // TLS 1.2: the server took the offered ticket
  bool ech_accepted = false;  // the inner ClientHello was the one served
  std::string alpn;
  std::string server_name;  // the client's SNI, as the server saw it
  std::vector<std::vector<uint8_t>> peer_certificates;
  std::vector<Extension> server_hello_extensions;
  std::vector<Extension> encrypted_extensions;
  std::vector<uint8_t> exporter_secret;  // TLS 1.3
};

// Checks the peer's chain (DER, leaf first) for the name (the server name on a client, the client's
// SNI on a server). The engine checks the CertificateVerify signature against the leaf itself, after
// this check.
using VerifyCertificate = std::function<common::Result<void>(std::span<const std::vector<uint8_t>> chain,
                                                             std::string_view server_name)>;

// The ClientHello before it is sent, with the private halves of its key shares.
struct ClientHelloState {
  ClientHello hello;
  std::vector<std::unique_ptr<KeyExchange>> key_shares;

  // Makes a share of `group` and appends it to key_shares and to the key_share extension.
  common::Result<void> AddKeyShare(uint16_t group);
  // Removes the group from supported_groups and its share from key_share and key_shares.
  void RemoveGroup(uint16_t group);
};
// A TLS 1.2 session the server issued a ticket for, to resume with.
struct Tls12Session {
  uint16_t suite = 0;
  std::vector<uint8_t> ticket;
  std::vector<uint8_t> master_secret;
};

// Edits the ClientHello in place before it is encoded; after a HelloRetryRequest the engine only
// changes the key share and the cookie of the edited hello.
using EditClientHello = std::function<common::Result<void>(ClientHelloState&)>;

struct ClientConfig {
  std::string server_name;  // sent as SNI unless it is an IP address
  std::vector<std::string> alpn;
  std::vector<uint16_t> cipher_suites = {suite::kAes128GcmSha256, suite::kAes256GcmSha384,
                                         suite::kChacha20Poly1305Sha256};
  std::vector<uint16_t> groups = {group::kX25519, group::kSecp256r1, group::kSecp384r1};
  std::vector<uint16_t> key_share_groups = {group::kX25519};
  std::vector<uint16_t> signature_schemes;  // empty: DefaultSignatureSchemes()
  std::vector<uint16_t> certificate_compression = {compress::kBrotli, compress::kZlib};
  // Also offer TLS 1.2 (ECDHE with AEAD suites, extended master secret).
  bool allow_tls12 = true;
  // Required: the check of the server's chain.
  VerifyCertificate verify_certificate;
  // Presented when the server asks for a client certificate; none sends an empty Certificate.
  std::shared_ptr<const Credential> certificate;
  EditClientHello edit_hello;
  // TLS 1.2 resumption: the session offered in the session_ticket extension (an edit that rebuilds
  // the extension must put the ticket back), and where the session to resume next goes once the
  // handshake is done: the server's new ticket, or the same one when it resumed without issuing one.
  // The server's certificate is not sent again on a resumed session.
  std::optional<Tls12Session> tls12_session;
  std::function<void(Tls12Session)> on_tls12_session;
  // An ECHConfigList: the hello above goes encrypted inside an outer hello for the config's public
  // name, TLS 1.3 only. A server that does not accept it fails the handshake with ErrEchRejected
  // once it has proved itself for the public name.
  std::vector<uint8_t> ech_config_list;
};

struct ServerConfig {
  std::shared_ptr<const Credential> certificate;
  std::vector<uint16_t> cipher_suites = {suite::kAes128GcmSha256, suite::kAes256GcmSha384,
                                         suite::kChacha20Poly1305Sha256};
  std::vector<uint16_t> groups = {group::kX25519, group::kSecp256r1, group::kSecp384r1};
  // Picks one of the client's protocols; none continues without ALPN.
  std::function<std::optional<std::string>(std::span<const std::string> offered)> select_alpn;
  // Algorithms to compress the certificate with, in order of preference, when the client offers one.
  std::vector<uint16_t> certificate_compression = {compress::kBrotli, compress::kZlib};
  // Schemes to sign with when the client lists none that suits the certificate (REALITY's temporary
  // Ed25519 certificate, which its clients accept whatever they list).
  std::vector<uint16_t> fallback_signature_schemes;
  bool request_client_certificate = false;
  bool require_client_certificate = false;
  VerifyCertificate verify_client_certificate;  // required when a certificate is requested
  // The ECH keys, asked for on each ClientHello that offers ECH; a hello none of them opens is
  // served as it stands.
  std::function<common::Result<std::vector<EchServerKey>>()> ech_keys;
};

class Handshake {
 public:
  static common::Result<std::unique_ptr<Handshake>> NewClient(ClientConfig config);
  static common::Result<std::unique_ptr<Handshake>> NewServer(ServerConfig config);
  virtual ~Handshake() = default;

  // The client's first flight (no-op for a server).
  virtual common::Result<void> Start() = 0;
  // Handshake bytes received under `level`; post-handshake messages too (KeyUpdate, tickets).
  virtual common::Result<void> Receive(Level level, std::span<const uint8_t> data) = 0;
  // A ChangeCipherSpec record received (TLS 1.2 installs the read keys here; 1.3 ignores one).
  virtual common::Result<void> ReceiveChangeCipherSpec() = 0;
  // After the handshake (TLS 1.3): a KeyUpdate message to send, followed by the new write secret.
  virtual common::Result<void> SendKeyUpdate(bool request_peer) = 0;
  // True once the peer asked for a KeyUpdate that has not been answered yet.
  virtual bool KeyUpdatePending() const = 0;

  std::optional<Output> Poll() {
    if (out_.empty()) return std::nullopt;
    Output o = std::move(out_.front());
    out_.pop_front();
    return o;
  }
  bool Done() const { return done_; }
  bool IsClient() const { return is_client_; }
  const ConnectionInfo& Info() const { return info_; }

 protected:
  explicit Handshake(bool is_client) : is_client_(is_client) {}
  void Emit(Output o) { out_.push_back(std::move(o)); }
  std::deque<Output> out_;
  ConnectionInfo info_;
  bool done_ = false;
  bool is_client_;
};

// A failure with the alert to send.
common::Error AlertError(Alert alert, std::string text);
// The alert a failure asks for (internal_error when it names none).
Alert AlertOf(const common::Error& err);
// "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"
extern const common::Error ErrDowngrade;

}  // namespace lib::tls
