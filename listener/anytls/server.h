// The AnyTLS server: TLS listeners on one or more TCP addresses; each client proves its password with
// the preamble and then runs an AnyTLS session whose streams go to the common inbound handler, each
// with the destination it names (UDP arrives as streams to the UDP-over-TCP markers).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/net/addr.h"
#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "listener/config/servers.h"
#include "listener/inbound_handler/handler.h"
#include "listener/metadata/addition.h"

namespace listener::anytls {

extern const common::Error ErrNoCertificate;  // "disallow using AnyTLS without certificates config"
extern const common::Error ErrPaddingScheme;  // "incorrect padding scheme format"

class Listener {
 public:
  ~Listener();
  // Closes the listening sockets; connections already accepted go on.
  common::Result<void> Close();
  // The JSON text of the record the listener was made with.
  std::string Config() const;
  std::vector<common::net::Addr> AddrList() const;

  struct State;

 private:
  friend common::net::Task<common::Result<std::unique_ptr<Listener>>> New(constant::Tunnel&,
                                                                          config::AnyTLSServer,
                                                                          metadata::Additions);
  std::shared_ptr<State> state_;
};

// Without additions the inbound is "DEFAULT-ANYTLS". On failure every socket opened is closed again.
common::net::Task<common::Result<std::unique_ptr<Listener>>> New(constant::Tunnel& tunnel,
                                                                 config::AnyTLSServer config,
                                                                 metadata::Additions additions = {});

}  // namespace listener::anytls
