#include "common/sync/parker.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

namespace common::sync {

namespace asio = boost::asio;
using boost::system::error_code;

struct Parker::State {
  explicit State(const asio::any_io_executor& e) : ex(e) {}

  using Handler = asio::any_completion_handler<void(error_code)>;

  const asio::any_io_executor ex;
  std::mutex mu;
  // Guarded by mu.
  bool notified = false;  // a wake kept for the next wait
  std::optional<Handler> pending;
  asio::any_io_executor work;  // keeps the waiter's context running while it waits
  uint64_t wait = 0;           // tells the current wait from an earlier one whose timer or cancel is late
  std::optional<asio::steady_timer> timer;

  // Resumes the pending wait, if `id` is still the current one. Called with mu held; unlocks it.
  void ResumeLocked(std::unique_lock<std::mutex>& lock, uint64_t id, error_code ec) {
    if (!pending || wait != id) return;
    Handler h = std::move(*pending);
    pending.reset();
    asio::any_io_executor held = std::move(work);
    work = {};
    if (timer) timer->cancel();
    lock.unlock();
    // A continuation of the caller's work: on an engine thread it runs there next, nobody is woken.
    asio::defer(held, asio::append(std::move(h), ec));
  }
};

Parker::Parker(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}

// A wait still pending (its task cannot be waiting on a parker it no longer holds, but a wrapper
// may) ends as a spurious wake.
Parker::~Parker() {
  std::unique_lock lock(state_->mu);
  state_->ResumeLocked(lock, state_->wait, {});
}

void Parker::Notify() {
  std::unique_lock lock(state_->mu);
  if (!state_->pending) {
    state_->notified = true;
    return;
  }
  state_->ResumeLocked(lock, state_->wait, {});
}

asio::awaitable<bool> Parker::Wait(Clock::time_point until) {
  const bool timed = until != Clock::time_point{} && until != Clock::time_point::max();
  std::shared_ptr<State> st = state_;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto initiate = [st, timed, until](auto handler) {
    std::unique_lock lock(st->mu);
    if (st->notified) {
      st->notified = false;
      lock.unlock();
      asio::defer(asio::append(std::move(handler), error_code{}));
      return;
    }
    const uint64_t id = ++st->wait;
    auto slot = asio::get_associated_cancellation_slot(handler);
    st->work = asio::prefer(asio::get_associated_executor(handler, st->ex),
                            asio::execution::outstanding_work.tracked);
    st->pending.emplace(std::move(handler));
    std::weak_ptr<State> weak = st;
    if (timed) {
      if (!st->timer) st->timer.emplace(st->ex);
      st->timer->expires_at(until);
      st->timer->async_wait([weak, id](const error_code& ec) {
        if (ec) return;
        if (auto s = weak.lock()) {
          std::unique_lock l(s->mu);
          s->ResumeLocked(l, id, {});
        }
      });
    }
    if (slot.is_connected()) {
      slot.assign([weak, id](asio::cancellation_type) {
        if (auto s = weak.lock()) {
          std::unique_lock l(s->mu);
          s->ResumeLocked(l, id, asio::error::operation_aborted);
        }
      });
    }
  };
  co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiate), token);
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

}  // namespace common::sync
