#include "listener/serve/accept.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "log/log.h"

namespace listener::serve {

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds prev) {
  if (prev < kMinAcceptDelay) return kMinAcceptDelay;
  return std::min(prev * 2, kMaxAcceptDelay);
}

namespace {

common::net::Task<void> AcceptLoop(std::shared_ptr<ListenState> state, auth::AuthStorePtr store,
                                   bool default_listener, ConnHandler handler) {
  std::chrono::milliseconds delay{0};
  while (true) {
    auto conn = co_await state->listener->Accept();
    if (!conn) {
      if (state->closed.load()) co_return;
      delay = NextAcceptDelay(delay);
      logging::Warnln("accept error: {}; retrying in {} ms", conn.error().Text(), delay.count());
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
      continue;
    }
    delay = std::chrono::milliseconds{0};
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
