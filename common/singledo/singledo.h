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
  explicit Single(Clock::duration wait, std::function<Clock::time_point()> now = {})
      : wait_(wait), now_(std::move(now)) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // `fn` is a coroutine returning asio::awaitable<common::Result<T>>, or a callable returning
  // common::Result<T>.
  template <typename F>
  asio::awaitable<Result<T>> Do(F fn) {
    std::unique_lock lock(mux_);
    if (result_ && now() - result_->Time < wait_) co_return Result<T>{result_->Val, result_->Err, true};
    result_.reset();
    if (call_) {
      std::shared_ptr<call> c = call_;
      lock.unlock();
      co_await c->wg.Wait();
      co_return Result<T>{c->val, c->err, true};
    }
    auto c = std::make_shared<call>();
    call_ = c;
    lock.unlock();
    // Waiters are released even when this task is torn down inside the function.
    struct Release {
      call* c;
      bool returned = false;
      ~Release() {
        if (!returned) c->err = singleflight::ErrTaskEnded;
        c->wg.Set();
      }
    } release{c.get()};
    common::Result<T> r = co_await singleflight::Call<T>(fn);
    if (r) {
      c->val = std::move(*r);
    } else {
      c->err = std::move(r.error());
    }
    release.returned = true;
    lock.lock();
    if (call_ == c) {
      call_.reset();
      result_ = stored{c->val, c->err, now()};
    }
    co_return Result<T>{c->val, c->err, false};
  }

  // Forgets the run in progress and the last result; a running call still answers its waiters.
  void Reset() {
    std::lock_guard lock(mux_);
    call_.reset();
    result_.reset();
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

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  std::mutex mux_;
  Clock::duration wait_;
  std::function<Clock::time_point()> now_;
  std::shared_ptr<call> call_;
  std::optional<stored> result_;
};

}  // namespace common::singledo
