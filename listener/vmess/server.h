// The VMess server: the VMess service over sockets that are plain or secured by TLS or REALITY,
// optionally behind the WebSocket and gun carriers. Accepted requests go to the common inbound
// handler: a TCP stream, a UDP flow (one datagram per chunk) or a Mux.Cool session (XUDP included).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "listener/config/servers.h"
#include "listener/metadata/addition.h"

namespace listener::vmess {

class Listener final : public constant::MultiAddrListener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener() override;

  std::vector<common::net::Addr> AddrList() const override;
  // Returns the error of the last socket that failed to close.
  common::Result<void> Close() override;
  std::string Config() const override;
  // Serves one client connection; a refused request closes it.
  common::net::Task<void> HandleConn(common::net::ConnPtr conn, metadata::Additions additions);
  // The time a client has to send its request (60 s); set before serving.
  void SetHandshakeTimeout(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<Impl> impl_;
};

// Without additions the connections are named "DEFAULT-VMESS".
common::net::Task<common::Result<std::unique_ptr<Listener>>> New(config::VmessServer config,
                                                                 constant::Tunnel& tunnel,
                                                                 metadata::Additions additions);

// The host part (host and port, as written), user name and password of a URL.
struct VmessURL {
  std::string host;
  std::string user;
  std::string password;
};
common::Result<VmessURL> ParseVmessURL(std::string_view text);

}  // namespace listener::vmess
