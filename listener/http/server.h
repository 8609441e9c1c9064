// The HTTP proxy server: HTTP/1.x proxy requests in a keep-alive loop, Basic proxy authentication,
// CONNECT tunnels, Upgrade relays and plain requests forwarded through the dispatcher.
#pragma once

#include <memory>
#include <string>

#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "listener/auth/auth.h"
#include "listener/config/auth_server.h"
#include "listener/metadata/addition.h"
#include "listener/serve/accept.h"

namespace listener::http {

class Listener {
 public:
  ~Listener();
  std::string Address() const;
  common::Result<void> Close();

 private:
  friend common::net::Task<common::Result<std::unique_ptr<Listener>>> NewWithConfig(
      config::AuthServer, constant::Tunnel&, listener::metadata::Additions);
  std::shared_ptr<serve::ListenState> state_;
  std::string addr_;
};

// Without additions the inbound is "DEFAULT-HTTP" and the listener is a default one for admission.
common::net::Task<common::Result<std::unique_ptr<Listener>>> NewWithConfig(
    config::AuthServer cfg, constant::Tunnel& tunnel, listener::metadata::Additions additions = {});

// Serves one client connection to its end (or hands it on for CONNECT and Upgrade).
common::net::Task<void> HandleConn(common::net::ConnPtr conn, constant::Tunnel& tunnel,
                                   auth::AuthStorePtr store, listener::metadata::Additions additions);

// "[::1]:80" -> "[::1]", "a:80" -> "a", anything else unchanged.
std::string NormalizeHost(std::string_view host);

}  // namespace listener::http
