// The Trojan server: sockets secured by TLS, REALITY or a Shadowsocks stream layer, optionally behind
// the WebSocket and gun carriers. Each client stream is checked against the users' password keys and
// its request goes to the common inbound handler: a TCP stream, a UDP association (every datagram a
// packet of one flow) or an smux session whose streams carry further requests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "listener/config/servers.h"
#include "listener/metadata/addition.h"

namespace listener::trojan {

extern const common::Error
    ErrNoSecurity;  // "disallow using Trojan without both certificates/reality/ss config"
extern const common::Error ErrEmptyPassword;  // "empty password"

class Listener final : public constant::MultiAddrListener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener() override;

  std::vector<common::net::Addr> AddrList() const override;
  common::Result<void> Close() override;
  std::string Config() const override;
  // Serves one client stream and closes it at the end.
  common::net::Task<void> HandleConn(common::net::ConnPtr conn, metadata::Additions additions);
  // The time a client has to send its request (60 s); set before serving.
  void SetHandshakeTimeout(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<Impl> impl_;
};

// Without additions the connections are named "DEFAULT-TROJAN".
common::net::Task<common::Result<std::unique_ptr<Listener>>> New(config::TrojanServer config,
                                                                 constant::Tunnel& tunnel,
                                                                 metadata::Additions additions);

}  // namespace listener::trojan
