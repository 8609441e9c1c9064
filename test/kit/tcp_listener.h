// A loopback TCP listener of the engine's kind for servers under test: it binds port 0 itself, and
// its accept errors are the system's (out of descriptors included) until it is closed.
#pragma once

#include "common/net/listener.h"

namespace testkit {

// Listens on 127.0.0.1 with a port of its own, on the current loop.
common::net::ListenerPtr ListenLoopback();

// The same port listened on from every loop (SO_REUSEPORT), shard k on loop k, as the engine's
// listeners open their ports.
common::net::ListenerPtr ListenLoopbackPerLoop();

}  // namespace testkit
