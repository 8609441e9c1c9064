// The sudoku protocol settings joined to the HTTP tunnel: the client's tunnel dial with the early
// handshake, and the server's tunnel front, which decides for each accepted connection what the
// sudoku handshake gets.
#pragma once

#include <memory>
#include <optional>

#include "common/context.h"
#include "common/net/conn.h"
#include "transport/sudoku/protocol_config.h"
#include "transport/sudoku/tunnel_client.h"
#include "transport/sudoku/tunnel_server.h"

namespace transport::sudoku {

// True for the modes that use the tunnel ("stream", "poll", "auto", "ws").
bool IsTunnelMode(std::string_view mode);

// A tunnel to the server on which `upgrade` (the client handshake) has run, or the early handshake.
common::net::Task<common::Result<common::net::ConnPtr>> DialHTTPMaskTunnel(common::Context ctx,
                                                                           std::string server_address,
                                                                           const ProtocolConfig& cfg,
                                                                           tunnel::DialFunc dial,
                                                                           tunnel::UpgradeFunc upgrade);

common::net::Task<common::Result<std::shared_ptr<tunnel::ClientEarlyHandshake>>>
newClientHTTPMaskEarlyHandshake(const ProtocolConfig& cfg);

class HTTPMaskTunnelServer {
 public:
  struct Wrapped {
    common::net::ConnPtr conn;
    std::optional<ProtocolConfig> cfg;
    bool handled = false;
    std::optional<common::Error> error;
  };
  HTTPMaskTunnelServer(ProtocolConfig cfg, std::shared_ptr<tunnel::TunnelServer> ts)
      : cfg_(std::move(cfg)), ts_(std::move(ts)) {}
  common::net::Task<Wrapped> WrapConn(common::net::ConnPtr conn) const;
  const std::shared_ptr<tunnel::TunnelServer>& Server() const { return ts_; }

 private:
  ProtocolConfig cfg_;
  std::shared_ptr<tunnel::TunnelServer> ts_;
};

std::shared_ptr<HTTPMaskTunnelServer> newHTTPMaskTunnelServer(const ProtocolConfig& cfg, bool pass_through);

}  // namespace transport::sudoku
