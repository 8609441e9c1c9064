// Connections the engine opens for itself (its downloads, inbound fallbacks): one end of an
// in-memory pair is handed to the dispatcher as an inbound connection of type Inner.
#pragma once

#include <string>

#include "common/error.h"
#include "common/net/conn.h"
#include "constant/inbound_iface.h"

namespace inner {

extern const common::Error ErrTunnelUninitialized;  // "tunnel uninitialized"

// The dispatcher for internal connections; set by the configuration applier once it reaches the
// inner status, unset (null) before.
void SetTunnel(constant::Tunnel* tunnel);
constant::Tunnel* GetTunnel();

// A connection to `address` (host:port) through the dispatcher, pinned to `proxy` unless it is empty.
// Returns at once; a failed dial shows as the returned end being closed.
common::Result<common::net::ConnPtr> HandleTcp(constant::Tunnel* tunnel, const std::string& address,
                                               const std::string& proxy);

}  // namespace inner
