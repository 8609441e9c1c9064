#include "listener/serve/accept.h"

#include "common/net/accept_backoff.h"
#include "common/runtime.h"

namespace listener::serve {

namespace {

common::net::Task<void> AcceptLoop(std::shared_ptr<ListenState> state, auth::AuthStorePtr store,
                                   bool default_listener, ConnHandler handler) {
  common::net::AcceptBackoff backoff("Listener " + state->listener->ListenAddr().String());
  while (true) {
    auto conn = co_await state->listener->Accept();
    if (!conn) {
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
    common::Spawn(handler(std::move(*conn), std::move(chosen)));
  }
}

}  // namespace

void StartAccept(std::shared_ptr<ListenState> state, auth::AuthStorePtr store, bool default_listener,
                 ConnHandler handler) {
  common::Spawn(AcceptLoop(std::move(state), std::move(store), default_listener, std::move(handler)));
}

}  // namespace listener::serve
