// The accept loop of the local proxy servers: admission of each client, one task per admitted
// connection, and the back-off of common/net/accept_backoff.h after accept errors.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "common/net/listener.h"
#include "listener/auth/auth.h"

namespace listener::serve {

using ConnHandler = std::function<common::net::Task<void>(common::net::ConnPtr, auth::AuthStorePtr)>;

// The listening socket of a server with the flag its Close sets.
struct ListenState {
  common::net::ListenerPtr listener;
  std::atomic<bool> closed{false};
};

// Starts the accept tasks, one on each loop of a listener with shards. Each ends at the first accept
// error after `state->closed` is set.
void StartAccept(std::shared_ptr<ListenState> state, auth::AuthStorePtr store, bool default_listener,
                 ConnHandler handler);

}  // namespace listener::serve
