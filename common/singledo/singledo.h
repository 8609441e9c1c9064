// Single: one call at a time, its result reused for a while. While the function runs, further callers
// wait for it; once it finished, its result (error included) is handed out again until it is `wait`
// old. A function that throws is captured like a Group's (common/singleflight/call.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "common/error.h"
#include "common/singleflight/call.h"
#include "common/singleflight/panic.h"
#include "common/singleflight/singleflight.h"
#include "common/sync/event.h"

namespace common::singledo {

namespace asio = boost::asio;

// Val, Err and Shared: whether the result came from another caller's run.
template <typename T>
using Result = singleflight::Result<T>;

template <typename T>
class Single {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` replaces the monotonic clock (tests).
  explicit Single(Clock::duration wait, common::SteadyClock now = {}) : state_(std::make_shared<State>()) {
    state_->wait = wait;
    state_->now = std::move(now);
  }
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // `fn` is a coroutine returning asio::awaitable<common::Result<T>>, or a callable returning
  // common::Result<T>.
  template <typename F>
  asio::awaitable<Result<T>> Do(F fn) {
    std::shared_ptr<State> st = state_;
    std::unique_lock lock(st->mux);
    if (st->result && st->Now() - st->result->Time < st->wait)
      co_return Result<T>{st->result->Val, st->result->Err, true};
    st->result.reset();
    if (st->running) {
      std::shared_ptr<call> c = st->running;
      lock.unlock();
      co_await c->wg.Wait();
      co_return Result<T>{c->val, c->err, true};
    }
    auto c = std::make_shared<call>();
    st->running = c;
    lock.unlock();
    Finisher finisher{st, c};
    common::Result<T> r = co_await singleflight::Call<T>(fn);
    if (r) {
      c->val = std::move(*r);
    } else {
      c->err = std::move(r.error());
    }
    finisher.returned = true;
    co_return Result<T>{c->val, c->err, false};
  }

  // Forgets the run in progress and the last result; a running call still answers its waiters.
  void Reset() {
    std::lock_guard lock(state_->mux);
    state_->running.reset();
    state_->result.reset();
  }

 private:
  struct call {
    sync::Event wg;
    T val{};
    std::optional<Error> err;
  };
  struct stored {
    T Val;
    std::optional<Error> Err;
    Clock::time_point Time;
  };
  // Shared with the running calls, whose frames may be torn down after the Single is gone.
  struct State {
    std::mutex mux;
    Clock::duration wait;
    common::SteadyClock now;
    std::shared_ptr<call> running;
    std::optional<stored> result;
    Clock::time_point Now() const { return now ? now() : Clock::now(); }
  };

  // Finishes the call even when the task is torn down inside the function (its frame destroyed):
  // its waiters get the early-exit error and the call is cleared, so the next Do runs afresh. Only a
  // returned run is kept as the result.
  struct Finisher {
    std::shared_ptr<State> st;
    std::shared_ptr<call> c;
    bool returned = false;
    ~Finisher() {
      if (!returned) c->err = singleflight::ErrTaskEnded;
      std::lock_guard lock(st->mux);
      if (st->running == c) {
        st->running.reset();
        if (returned) st->result = stored{c->val, c->err, st->Now()};
      }
      c->wg.Set();
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace common::singledo
