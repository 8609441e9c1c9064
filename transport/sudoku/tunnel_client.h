// The client side of the sudoku HTTP tunnel: a session opened by one authorize request, then a stream
// that uploads in batched POSTs and downloads from long-lived GETs ("stream"), the same with every
// piece a base64 line ("poll"), stream falling back to poll ("auto"), or one WebSocket ("ws"). Every
// request connects to the server's own address, whatever host the URL and Host header present.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"

namespace transport::sudoku::tunnel {

using DialFunc = std::function<common::net::Task<common::Result<common::net::ConnPtr>>(
    common::Context ctx, std::string network, std::string address)>;
using UpgradeFunc =
    std::function<common::net::Task<common::Result<common::net::ConnPtr>>(common::net::ConnPtr conn)>;

struct ClientEarlyHandshake {
  std::vector<uint8_t> RequestPayload;
  std::function<common::net::Task<common::Result<void>>(std::vector<uint8_t> response)> HandleResponse;
  std::function<bool()> Ready;
  std::function<common::Result<common::net::ConnPtr>(common::net::ConnPtr)> WrapConn;
};

struct TunnelDialOptions {
  std::string Mode;
  bool TLSEnabled = false;
  std::string HostOverride;
  std::string PathRoot;
  std::string AuthKey;
  std::shared_ptr<ClientEarlyHandshake> EarlyHandshake;
  UpgradeFunc Upgrade;
  std::string Multiplex;
  DialFunc DialContext;
};

// Where requests go: the URL's scheme and host, the address dialled, the TLS name and the Host header.
struct DialTarget {
  std::string scheme, url_host, dial_address, server_name, header_host;
};
common::Result<DialTarget> normalizeHTTPDialTarget(std::string_view server_address, bool tls,
                                                   std::string_view host_override);

// A fresh tunnel to `server_address`.
common::net::Task<common::Result<common::net::ConnPtr>> DialTunnel(common::Context ctx,
                                                                   std::string server_address,
                                                                   TunnelDialOptions options);

struct Http2Pool;
struct Http1Pool;

// The settings and HTTP connections shared by the tunnels of one server: kept-alive HTTP/1.1
// connections (at most the pool size idle, each for 30 seconds) and, over TLS when the server picks
// h2, its HTTP/2 connections. Every request's answer must start within the response header limit.
class TunnelClient {
 public:
  // A pool size of 0 or less means 32.
  static common::Result<std::shared_ptr<TunnelClient>> New(std::string server_address, bool tls,
                                                           std::string host_override, DialFunc dial,
                                                           int idle_pool_size = 32);
  common::net::Task<common::Result<common::net::ConnPtr>> DialTunnel(common::Context ctx,
                                                                     TunnelDialOptions options);
  void CloseIdleConnections();
  // 20 seconds unless set, before the first tunnel.
  void SetResponseHeaderTimeout(std::chrono::steady_clock::duration d);

 private:
  std::string server_;
  bool tls_ = false;
  std::string host_override_;
  DialFunc dial_;
  std::shared_ptr<Http2Pool> h2_;
  std::shared_ptr<Http1Pool> h1_;
  std::chrono::steady_clock::duration header_timeout_ = std::chrono::seconds(20);
};

// The early handshake or, without one that completed, the upgrade function over a new tunnel stream.
common::net::Task<common::Result<common::net::ConnPtr>> applyEarlyHandshakeOrUpgrade(
    common::net::ConnPtr conn, const TunnelDialOptions& options);

}  // namespace transport::sudoku::tunnel
