/*
 * Accepts clients and spawns a handler for those that pass admission. StartAccept runs one
 * AcceptLoop per shard, and these share the ListenState, whose closed flag tells a deliberate
 * close from a passing accept error.
 */
#include "listener/serve/accept.h"

#include "common/net/accept_backoff.h"
#include "common/net/sharded_listener.h"
#include "common/runtime.h"

namespace listener::serve {

namespace {

common::net::Task<void> AcceptLoop(std::shared_ptr<ListenState> state, common::net::ListenerPtr listener,
                                   auth::AuthStorePtr store, bool default_listener, ConnHandler handler) {
  common::net::AcceptBackoff backoff("Listener " + listener->ListenAddr().String());
  while (true) {
    auto conn = co_await listener->Accept();
    if (!conn) {
      // The flag must be set before the socket closes; otherwise the resulting error would go to
      // the back-off instead of ending the loop.
      if (state->closed.load()) co_return;
      co_await backoff.Wait(conn.error());
      continue;
    }
    backoff.Reset();
    auto chosen = auth::Admit((*conn)->RemoteAddr(), store, default_listener);
    if (!chosen) {
      (void)(*conn)->Close();
      continue;
    }
    // On this loop, the shard's: the connection lives here from now on.
    common::Spawn(handler(std::move(*conn), std::move(chosen)));
  }
}

}  // namespace

void StartAccept(std::shared_ptr<ListenState> state, auth::AuthStorePtr store, bool default_listener,
                 ConnHandler handler) {
  auto listener = state->listener;
  // A plain lambda, not a coroutine: AcceptLoop receives its own copies, so nothing refers to the
  // captures later.
  auto each = [state, store, default_listener, handler](common::net::ListenerPtr shard) {
    return AcceptLoop(state, std::move(shard), store, default_listener, handler);
  };
  common::Spawn(common::net::AcceptOnEach(std::move(listener), std::move(each)));
}

}  // namespace listener::serve
