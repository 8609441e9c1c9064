#include "src/service/idle_timer.h"

#include <boost/asio.hpp>

namespace service {

namespace asio = boost::asio;

struct IdleTimer::State {
  State(asio::ip::tcp::socket& s, std::chrono::milliseconds t)
      : socket(&s), timer(s.get_executor()), timeout(t) {}

  asio::ip::tcp::socket* socket;  // null once the owner is gone
  asio::steady_timer timer;
  std::chrono::milliseconds timeout;
  bool expired = false;
};

namespace {

// Moving the expiry cancels the wait; the loop then waits for the new expiry.
asio::awaitable<void> Watch(std::shared_ptr<IdleTimer::State> state) {
  for (;;) {
    co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!state->socket) co_return;
    if (state->timer.expiry() <= asio::steady_timer::clock_type::now()) {
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->close(ignored);
      co_return;
    }
  }
}

}  // namespace

IdleTimer::IdleTimer(asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>(socket, timeout)) {
  state_->timer.expires_after(timeout);
  // On the socket's strand, beside the session it watches.
  asio::co_spawn(socket.get_executor(), Watch(state_), asio::detached);
}

IdleTimer::~IdleTimer() {
  state_->socket = nullptr;
  state_->timer.cancel();
}

void IdleTimer::Restart() { state_->timer.expires_after(state_->timeout); }

bool IdleTimer::Expired() const { return state_->expired; }

}  // namespace service
