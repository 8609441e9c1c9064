// A listening TCP socket with IP_TRANSPARENT set, so that it accepts connections addressed elsewhere.
#pragma once

#include <string>

#include "common/net/listener.h"

namespace listener::tproxy {

// Binds and listens first (a busy or malformed address gives that error), then makes the socket
// transparent; a refusal closes it and gives ErrNotSupported wrapping the cause.
common::net::Task<common::Result<common::net::ListenerPtr>> ListenTransparent(std::string addr);

}  // namespace listener::tproxy
