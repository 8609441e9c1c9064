// The SOCKS4, SOCKS4a and SOCKS5 server: a TCP listener that tells the versions apart by the first
// byte, and the SOCKS5 UDP relay.
#pragma once

#include <memory>
#include <string>

#include "common/net/bufio.h"
#include "constant/inbound_iface.h"
#include "listener/auth/auth.h"
#include "listener/config/auth_server.h"
#include "listener/metadata/addition.h"
#include "listener/serve/accept.h"
#include "listener/socks/associations.h"

namespace listener::socks {

class Listener {
 public:
  ~Listener();
  std::string Address() const;
  common::Result<void> Close();
  // The clients holding a UDP ASSOCIATE here; hand it to the UDP listener on the same address.
  const AssociationsPtr& Assocs() const { return associations_; }

 private:
  friend common::net::Task<common::Result<std::unique_ptr<Listener>>> NewWithConfig(
      config::AuthServer, constant::Tunnel&, listener::metadata::Additions);
  std::shared_ptr<serve::ListenState> state_;
  std::string addr_;
  AssociationsPtr associations_;
};

// Without additions the inbound is "DEFAULT-SOCKS" and the listener is a default one for admission.
common::net::Task<common::Result<std::unique_ptr<Listener>>> NewWithConfig(
    config::AuthServer cfg, constant::Tunnel& tunnel, listener::metadata::Additions additions = {});

// Serve a connection whose first byte (4 or 5) is still unread.
common::net::Task<void> HandleSocks4(common::net::BufferedConnPtr conn, constant::Tunnel& tunnel,
                                     auth::AuthStorePtr store, listener::metadata::Additions additions);
// `associations` (may be null) records the client while a UDP ASSOCIATE connection stays open.
common::net::Task<void> HandleSocks5(common::net::BufferedConnPtr conn, constant::Tunnel& tunnel,
                                     auth::AuthStorePtr store, listener::metadata::Additions additions,
                                     AssociationsPtr associations);

struct UDPOptions {
  // When the store has an authenticator, only sources in `associations` (or in the skip-auth
  // prefixes) are relayed. Every source passes the LAN lists, as TCP clients do.
  auth::AuthStorePtr store = auth::DefaultAuthStore();
  AssociationsPtr associations;
};

class UDPListener {
 public:
  ~UDPListener();
  std::string Address() const;
  common::Result<void> Close();
  struct State;

 private:
  friend common::net::Task<common::Result<std::unique_ptr<UDPListener>>> NewUDP(std::string,
                                                                                constant::Tunnel&,
                                                                                listener::metadata::Additions,
                                                                                UDPOptions);
  std::shared_ptr<State> state_;
};

common::net::Task<common::Result<std::unique_ptr<UDPListener>>> NewUDP(
    std::string addr, constant::Tunnel& tunnel, listener::metadata::Additions additions = {},
    UDPOptions options = {});

// The additions of a listener built without any: the inbound name and no sub-rules.
listener::metadata::Additions DefaultAdditions(std::string in_name);

}  // namespace listener::socks
