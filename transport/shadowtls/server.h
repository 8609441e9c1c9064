// The ShadowTLS server: relays each client's TLS handshake to a real TLS server (the handshake
// server) and, once the client has proved it knows a password, hands its data stream to a handler.
// Clients that do not prove it stay connected to the handshake server, which they see as the site.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"

namespace transport::shadowtls {

using HandshakeDialer = std::function<common::net::Task<common::Result<common::net::ConnPtr>>(
    common::Context, const std::string& host, uint16_t port)>;

struct HandshakeOptions {
  std::string host;
  uint16_t port = 0;
  HandshakeDialer dialer;
};

struct User {
  std::string name;
  std::string password;
};

enum class WildcardSNI {
  Off,     // the server-name table, else the default handshake server
  Authed,  // authenticated clients: a name outside the table is dialled itself, on port 443
  All,     // every client: as authed
};

// An authenticated client's stream and the name of the user it proved (empty for the main password).
using StreamHandler =
    std::function<common::net::Task<void>(common::Context, common::net::ConnPtr, std::string user)>;

struct ServiceConfig {
  int version = 3;
  std::string password;
  std::vector<User> users;
  HandshakeOptions handshake;
  std::map<std::string, HandshakeOptions> handshake_for_server_name;
  // Version 3: only handshakes in which the handshake server chose TLS 1.3 authenticate a client.
  bool strict_mode = false;
  WildcardSNI wildcard_sni = WildcardSNI::Off;
  StreamHandler handler;
};

class Service {
 public:
  static common::Result<std::shared_ptr<Service>> New(ServiceConfig config);
  // Serves one accepted connection until it ends; the connection is closed then.
  common::net::Task<common::Result<void>> NewConnection(common::Context ctx, common::net::ConnPtr conn);

 private:
  explicit Service(ServiceConfig config) : config_(std::move(config)) {}
  struct Session;
  ServiceConfig config_;
};

}  // namespace transport::shadowtls
