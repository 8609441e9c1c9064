// The transparent-proxy listener: a TCP port that receives connections the kernel's TPROXY target
// diverted; each connection's local address is the destination the client addressed.
#pragma once

#include <memory>
#include <string>

#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "listener/metadata/addition.h"
#include "listener/serve/handoff.h"

namespace listener::tproxy {

// The error of a transparent socket that cannot be made here ("not supported on current platform").
extern const common::Error ErrNotSupported;

class Listener final : public serve::HandOffListener {
 public:
  using HandOffListener::HandOffListener;
};

// Without additions the inbound is "DEFAULT-TPROXY". A busy or malformed address gives the listen
// error; a socket that may not be made transparent (IP_TRANSPARENT needs CAP_NET_ADMIN) is closed
// again and gives ErrNotSupported wrapping the refusal.
common::net::Task<common::Result<std::unique_ptr<Listener>>> New(
    std::string addr, constant::Tunnel& tunnel, listener::metadata::Additions additions = {});

class UDPListener {
 public:
  ~UDPListener();
  std::string Address() const;
  common::Result<void> Close();
};

// The UDP side is not built: its replies would have to leave from the original destinations. The
// address is checked by binding it, then the socket is closed and ErrNotSupported returned.
common::net::Task<common::Result<std::unique_ptr<UDPListener>>> NewUDP(
    std::string addr, constant::Tunnel& tunnel, listener::metadata::Additions additions = {});

}  // namespace listener::tproxy
