// Fingerprinted TLS clients: the TLS settings converted for the engine, a client connection that
// sends a fingerprint's ClientHello, the edits callers make to it, and the connection state of
// either kind of TLS connection.
#pragma once

#include <memory>

#include "common/error.h"
#include "common/net/conn.h"
#include "component/tls/config.h"
#include "component/tls/fingerprint.h"
#include "component/tls/hello_layout.h"
#include "lib/tls/credential.h"
#include "lib/tls/handshake.h"
#include "lib/tls/stream.h"

namespace component::tls {

// The engine's client settings from TLS settings: server name, ALPN, the certificate check (roots,
// clock, skip-verify, verify_connection) and the client certificate; the source is left unchanged.
// The ECH list is left to the ECH code, which edits the hello itself.
common::Result<lib::tls::ClientConfig> UConfig(const Config& config);

// The engine's form of a certificate chain and key (the chain is copied, the key shared).
common::Result<lib::tls::Credential> UCertificate(const Certificate& cert);

// A client connection whose ClientHello is the fingerprint's. The edits below apply to the hello
// before it is sent; the handshake runs on Handshake() or the first read or write.
class UConn {
 public:
  // Forces the ALPN list to "http/1.1" alone (appended when the hello has none).
  common::Result<void> BuildWebsocketHandshakeState();
  // Drops X25519MLKEM768 from the groups and the key shares.
  common::Result<void> BuildRemovedX25519MLKEM768HandshakeState();

  const HelloID& ID() const { return id_; }
  const std::shared_ptr<lib::tls::Stream>& Stream() const { return stream_; }

 private:
  friend common::Result<std::shared_ptr<UConn>> UClient(common::net::ConnPtr, lib::tls::ClientConfig,
                                                        const HelloID&);
  struct Edits {
    HelloLayout layout;
    std::string server_name;
    std::vector<std::string> alpn;
    bool websocket = false;
    bool remove_hybrid = false;
    lib::tls::EditClientHello then;  // the caller's own edit (ECH, REALITY), after these
  };
  static common::Result<void> Prepare(const Edits& e, lib::tls::ClientHelloState& state);

  HelloID id_;
  std::shared_ptr<Edits> edits_;
  std::shared_ptr<lib::tls::Stream> stream_;
};

// A fingerprinted client connection over `inner`; `config.edit_hello`, when set, runs after the
// fingerprint's hello is built.
common::Result<std::shared_ptr<UConn>> UClient(common::net::ConnPtr inner, lib::tls::ClientConfig config,
                                               const HelloID& id);

// A client connection of the engine that sends its own, unimitated ClientHello.
common::Result<std::shared_ptr<lib::tls::Stream>> Client(common::net::ConnPtr inner,
                                                         lib::tls::ClientConfig config);

// Only "http/1.1" in the hello's ALPN (appended when there is none).
void ForceHttp11Alpn(lib::tls::ClientHello& hello);

// The state of an ordinary or a fingerprinted TLS connection; empty for any other connection.
ConnectionState GetTLSConnectionState(common::net::Conn* conn);

}  // namespace component::tls
