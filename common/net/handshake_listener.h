// A listener that runs a handshake for every accepted connection on a task of its own and hands out
// only the connections whose handshake succeeded.
#pragma once

#include <functional>
#include <string>

#include "common/context.h"
#include "common/net/listener.h"

namespace common::net {

// Turns an accepted connection into a handshaken one, or fails (the connection is then closed).
using HandshakeFunc = std::function<Task<Result<ConnPtr>>(Context ctx, ConnPtr conn)>;
// Told about a failure raised inside a handshake or close task.
using PanicLogFunc = std::function<void(const std::string& what)>;

// Nothing runs until the first Accept.
ListenerPtr NewHandleContextListener(const Context& ctx, ListenerPtr inner, HandshakeFunc handle,
                                     PanicLogFunc panic_log = nullptr);

}  // namespace common::net
