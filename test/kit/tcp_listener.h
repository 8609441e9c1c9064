// A loopback TCP listener of the engine's kind for servers under test: it binds port 0 itself, and
// its accept errors are the system's (out of descriptors included) until it is closed.
#pragma once

#include "common/net/listener.h"

namespace testkit {

// Listens on 127.0.0.1 with a port of its own; the accepts run on the engine's pool.
common::net::ListenerPtr ListenLoopback();

}  // namespace testkit
