// The REALITY server: an accepted connection whose ClientHello carries a valid token is served TLS
// with a temporary certificate that proves the server knows the token's key; any other connection is
// relayed byte for byte to the real site (`Dest`), bounded in time.
#pragma once

#include <chrono>
#include <memory>

#include "common/context.h"
#include "common/net/listener.h"
#include "listener/reality/builder.h"

namespace listener::reality {

// The whole life of a connection that is relayed to Dest, and the time a client has for its hello
// and handshake.
inline constexpr std::chrono::seconds kFallbackTimeout{30};

class Server;
using ServerPtr = std::shared_ptr<const Server>;

// Prepares the temporary key and certificate shared by every handshake of the listeners it wraps.
common::Result<ServerPtr> NewServer(Builder builder);

// Runs the REALITY handshake on one accepted connection: the TLS connection for an authenticated
// client, else an error once the relay to Dest has ended.
common::net::Task<common::Result<common::net::ConnPtr>> Handshake(common::Context ctx,
                                                                  common::net::ConnPtr conn,
                                                                  ServerPtr server);

// A listener whose Accept yields only connections that completed the REALITY handshake.
common::net::ListenerPtr NewListener(ServerPtr server, common::net::ListenerPtr inner);

}  // namespace listener::reality
