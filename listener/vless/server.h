// The VLESS server: sockets secured by TLS, REALITY or the VLESS encryption layer, optionally behind
// the WebSocket, gun and XHTTP carriers; every client stream goes through the VLESS request reader to
// the common inbound handler and the dispatcher.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "listener/config/servers.h"
#include "listener/metadata/addition.h"

namespace listener::vless {

extern const common::Error
    ErrNoSecurity;  // "disallow using Vless without any certificates/reality/decryption config"
extern const common::Error ErrUnsupportedXHTTPMode;  // "unsupported xhttp mode"

class Listener final : public constant::MultiAddrListener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener() override;

  std::vector<common::net::Addr> AddrList() const override;
  // Closes the sockets, then the encryption instance; connections being served go on.
  common::Result<void> Close() override;
  std::string Config() const override;
  // Serves one client stream; `additions` are applied after the listener's own.
  common::net::Task<void> HandleConn(common::net::ConnPtr conn, metadata::Additions additions);
  // The time a client has to send its request (60 s); set before serving.
  void SetHandshakeTimeout(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<Impl> impl_;
};

// Without additions the connections are named "DEFAULT-VLESS".
common::net::Task<common::Result<std::unique_ptr<Listener>>> New(config::VlessServer config,
                                                                 constant::Tunnel& tunnel,
                                                                 metadata::Additions additions);

}  // namespace listener::vless
