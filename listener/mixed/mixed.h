// The mixed server: HTTP proxy, SOCKS4/4a and SOCKS5 on one TCP port, told apart by the first byte.
// Its UDP side is a SOCKS UDP listener on the same address, given this listener's Assocs().
#pragma once

#include <memory>
#include <string>

#include "constant/inbound_iface.h"
#include "listener/config/auth_server.h"
#include "listener/metadata/addition.h"
#include "listener/serve/accept.h"
#include "listener/socks/associations.h"

namespace listener::mixed {

class Listener {
 public:
  ~Listener();
  std::string Address() const;
  common::Result<void> Close();
  const socks::AssociationsPtr& Assocs() const { return associations_; }

 private:
  friend common::net::Task<common::Result<std::unique_ptr<Listener>>> NewWithConfig(
      config::AuthServer, constant::Tunnel&, listener::metadata::Additions);
  std::shared_ptr<serve::ListenState> state_;
  std::string addr_;
  socks::AssociationsPtr associations_;
};

// Without additions the inbound is "DEFAULT-MIXED" and the listener is a default one for admission.
common::net::Task<common::Result<std::unique_ptr<Listener>>> NewWithConfig(
    config::AuthServer cfg, constant::Tunnel& tunnel, listener::metadata::Additions additions = {});

}  // namespace listener::mixed
